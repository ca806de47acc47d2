// morva-backtest --report as a reader meets it: the tool writes the page beside its --json output
// (and the trades CSV of a single run), then web/tests/report.test.mjs opens the page in headless
// chromium from its file, with every network request refused, and holds what it shows against
// those outputs. One case per kind of page; each leaves a full-page screenshot in the build tree.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

// Chromium starts in a second or two; a page draws in about one.
constexpr std::chrono::seconds kBrowserTimeout{90};

// A fortnight of 30-second prices that trades both ways and re-centres a few times: the grid's
// steps, buy and sell markers all appear. Gas as on a cheap chain, so the run makes money.
const std::vector<std::string> kSeries = {"--sim", "40000", "--seed", "6", "--volatility", "0.001",
                                          "--set", "PAPER_GAS_ETH=0.0002"};

class ReportTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Runs the tool with `args` after the series, its --json output into `json`.
  void Backtest(std::vector<std::string> args, const std::string& json) {
    std::vector<std::string> all = kSeries;
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--json");
    auto p = Process::Start(
        {.path = MORVA_BACKTEST_BINARY, .args = all, .env = {}, .workdir = dir_.path().string()});
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->Wait(60s);
    ASSERT_TRUE(status) << "morva-backtest is still running";
    ASSERT_EQ(status->code, 0) << (*p)->Text(Output::kStderr);
    std::ofstream(path(json), std::ios::binary) << (*p)->Text(Output::kStdout);
  }

  // The browser script on `report` in `mode`; its output goes to the test log either way.
  void ExpectPageChecks(const std::string& mode, const std::string& report, const std::string& json,
                        const std::string& trades = "", std::string shot = "") {
    if (shot.empty()) shot = mode;
    Env env{{"MODE", mode},
            {"REPORT", path(report)},
            {"JSON", path(json)},
            {"TRADES_CSV", trades.empty() ? "" : path(trades)},
            {"NODE_MODULES", MORVA_NODE_MODULES},
            {"SCREENSHOT", std::string(MORVA_SCREENSHOT_DIR) + "/report-" + shot + ".png"},
            {"HOME", dir_.path().string()},
            {"TMPDIR", dir_.path().string()}};
    // The browser is found on PATH, or named by CHROMIUM.
    for (const char* name : {"PATH", "CHROMIUM"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    auto browser = Process::Start({.path = MORVA_NODE_BINARY,
                                   .args = {MORVA_REPORT_SCRIPT},
                                   .env = env,
                                   .workdir = dir_.path().string()});
    ASSERT_TRUE(browser) << browser.error().message();
    auto status = (*browser)->Wait(kBrowserTimeout);
    std::cout << (*browser)->Text(Output::kStdout);
    const std::string stderrText = (*browser)->Text(Output::kStderr);
    ASSERT_TRUE(status) << "the browser script is still running\n" << stderrText;
    EXPECT_EQ(status->code, 0) << (*browser)->Text(Output::kStdout) << stderrText;
  }

  TempDir dir_;
};

TEST_F(ReportTest, RunShowsEveryTradeAndTheSummaryFigures) {
  Backtest({"--sr", "simple", "--report", path("run.html"), "--trades-csv", path("trades.csv")},
           "run.json");
  ExpectPageChecks("run", "run.html", "run.json", "trades.csv");
}

TEST_F(ReportTest, ASweepOverTheReArmModesDrawsThemOnTheSamePrices) {
  Backtest({"--sweep", "GRID_REARM_MODE=neighbour,classic", "--sweep",
            "GRID_SPACING_PERCENT=0.5:1.5:0.5", "--report", path("modes.html")},
           "modes.json");
  ExpectPageChecks("sweep", "modes.html", "modes.json", "", "sweep-modes");
}

TEST_F(ReportTest, SweepHeatmapHoldsEveryCombinationsFinalValue) {
  Backtest({"--sweep", "GRID_LEVELS=4:10:2", "--sweep", "GRID_SPACING_PERCENT=0.5:1.5:0.5",
            "--report", path("sweep.html")},
           "sweep.json");
  ExpectPageChecks("sweep", "sweep.html", "sweep.json");
}

TEST_F(ReportTest, WalkForwardShowsEveryWindow) {
  Backtest({"--sweep", "GRID_LEVELS=4:8:4", "--walk-forward", "4d:2d", "--report", path("wf.html")},
           "wf.json");
  ExpectPageChecks("walkForward", "wf.html", "wf.json");
}

TEST_F(ReportTest, MonteCarloShowsTheFanAndThePercentiles) {
  Backtest({"--monte-carlo", "50", "--report", path("mc.html")}, "mc.json");
  ExpectPageChecks("monteCarlo", "mc.html", "mc.json");
}

TEST_F(ReportTest, ReportThatCannotBeCreatedExitsTwoBeforeTheRun) {
  const std::string where = path("missing/r.html");
  auto p = Process::Start({.path = MORVA_BACKTEST_BINARY,
                           .args = {"--sim", "10", "--report", where},
                           .env = {},
                           .workdir = dir_.path().string()});
  ASSERT_TRUE(p) << p.error().message();
  auto status = (*p)->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  const std::string line = "morva-backtest: create " + where + ": No such file or directory";
  EXPECT_EQ((*p)->Lines(Output::kStderr), std::vector<std::string>{line});
}

}  // namespace
}  // namespace morva::e2e
