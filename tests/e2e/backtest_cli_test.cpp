// morva-backtest as a whole process: exit statuses and their one-line messages, the outputs of a
// run and of a sweep, and the same output for the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string out;
  std::vector<std::string> err;
};

class BacktestCliTest : public ::testing::Test {
 protected:
  Ran run(std::vector<std::string> args, Env env = {}) {
    auto p = Process::Start({.path = MORVA_BACKTEST_BINARY,
                             .args = std::move(args),
                             .env = std::move(env),
                             .workdir = dir_.path().string()});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    auto status = (*p)->Wait(60s);
    EXPECT_TRUE(status) << "still running";
    Ran r;
    r.code = status ? status->code : -1;
    r.out = (*p)->Text(Output::kStdout);
    r.err = (*p)->Lines(Output::kStderr);
    return r;
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  static std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempDir dir_;
};

TEST_F(BacktestCliTest, BadInputExitsTwoWithOneLine) {
  const std::string bad = write("bad.csv", "timestamp,price\n1715360400,2000\n1715360460,20x0\n");
  const std::string far = write("far.csv", "1715360400,2000\n9999-01-01T00:00:00Z,2000\n");
  const std::string endless = write("endless.csv", std::string(8 << 20, '7'));
  const std::string empty = write("empty.csv", "");
  struct Case {
    std::vector<std::string> args;
    std::string line;
    Env env = {};
  };
  const Case cases[] = {
      {{"--sim", "10", "--bogus"}, "morva-backtest: unknown flag --bogus (see --help)"},
      {{}, "morva-backtest: give exactly one of --csv FILE, --from-db, --sim N"},
      {{"--sim", "10", "--csv", bad}, "morva-backtest: give exactly one of --csv FILE, --from-db, --sim N"},
      {{"--sim", "0"}, "morva-backtest: bad --sim 0: want a positive number of prices"},
      {{"--csv", path("missing.csv")},
       "morva-backtest: open " + path("missing.csv") + ": No such file or directory"},
      {{"--csv", bad},
       "morva-backtest: " + bad + " line 3: price is not a positive number: \"1715360460,20x0\""},
      {{"--sim", "10", "--set", "GRID_LEVELS=1"},
       "morva-backtest: invalid settings: calculate grid: level count must be at least 2"},
      {{"--sim", "10", "--set", "GRID_SPACING_PERCENT=wide"},
       "morva-backtest: bad --set GRID_SPACING_PERCENT=wide: GRID_SPACING_PERCENT must be a "
       "decimal number"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=1:3:1"},
       "morva-backtest: invalid settings at GRID_LEVELS=1: calculate grid: level count must be at "
       "least 2"},
      {{"--sim", "10", "--sr", "fancy"},
       "morva-backtest: bad --sr fancy: want none, simple or percentile"},
      {{"--sim", "10", "--days", "2024-01-01:2024-01-02"}, "morva-backtest: --days goes with --from-db"},
      {{"--sim", "10", "--trades-csv", path("no/such/dir/t.csv")},
       "morva-backtest: create " + path("no/such/dir/t.csv") + ": No such file or directory"},
      // Numbers that would allocate without bound or overflow the replay's nanoseconds.
      {{"--sim", "10", "--set", "GRID_LEVELS=2000000000"},
       "morva-backtest: bad --set GRID_LEVELS=2000000000: GRID_LEVELS must be at most 1000"},
      {{"--sim", "10"},
       "morva-backtest: load settings: POST_TRADE_COOLDOWN_SECONDS=99999999999 in the environment "
       "or .env: POST_TRADE_COOLDOWN_SECONDS must be between 0 and 31536000",
       {{"POST_TRADE_COOLDOWN_SECONDS", "99999999999"}}},
      {{"--sim", "9000000000000000000"},
       "morva-backtest: bad --sim 9000000000000000000: prices 30 s apart from 2025-01-01 would run "
       "past 2262-04-11; at most 249589415"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=2:1000:1", "--sweep", "AMOUNT_PER_GRID=1:100000:1"},
       "morva-backtest: --sweep gives more than 1000000 combinations (999 GRID_LEVELS x 100000 "
       "AMOUNT_PER_GRID); narrow an axis or split the sweep"},
      {{"--from-db", "--days", "2024-01-01:9999-01-01"},
       "morva-backtest: bad --days: 9999-01-01 is outside 1677-09-22..2262-04-10, the days a "
       "replay's clock holds"},
      {{"--csv", far},
       "morva-backtest: " + far + " line 2: bad timestamp: parse time 9999-01-01T00:00:00Z: value "
       "out of range: \"9999-01-01T00:00:00Z,2000\""},
      {{"--csv", endless},
       "morva-backtest: " + endless + " line 1: longer than 4096 bytes: \"" + std::string(48, '7') +
           "...\""},
      {{"--csv", empty}, "morva-backtest: " + empty + " is empty"},
      {{"--csv", bad, "--columns", "time"},
       "morva-backtest: bad --columns time: want TIME,PRICE (header names or 1-based numbers)"},
      {{"--sim", "10", "--columns", "1,2"}, "morva-backtest: --columns goes with --csv"},
      {{"--sim", "10", "--set", "PAPER_GAS_ETH=-1"},
       "morva-backtest: bad --set PAPER_GAS_ETH=-1: PAPER_GAS_ETH must be between 0 and 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Ran r = run(c.args, c.env);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::vector<std::string>{c.line});
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(BacktestCliTest, ADotEnvValueIsRangeCheckedLikeTheEnvironments) {
  write(".env", "GRID_LEVELS=2000000000\n");
  Ran r = run({"--sim", "10"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, std::vector<std::string>{"morva-backtest: load settings: GRID_LEVELS=2000000000 "
                                            "in the environment or .env: GRID_LEVELS must be at "
                                            "most 1000"});
}

TEST_F(BacktestCliTest, ACsvRunWritesTheSummaryTradesAndEquity) {
  // A day of prices a minute apart swinging ±3 % around 2000: the grid trades both ways.
  std::string csv = "timestamp,price\n";
  for (int i = 0; i < 1440; ++i) {
    csv += Sprintf("%d,%.2f\n", 1715360400 + 60 * i, 2000 * (1 + 0.03 * std::sin(i / 60.0)));
  }
  const std::string file = write("day.csv", csv);
  Ran r = run({"--csv", file, "--set", "POST_TRADE_COOLDOWN_SECONDS=0", "--trades-csv",
               path("t.csv"), "--equity-csv", path("e.csv")});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.err.empty());  // not a terminal: no progress line
  EXPECT_NE(r.out.find("Prices replayed:  1440\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Time span:        2024-05-10T17:00:00Z to 2024-05-11T16:59:00Z (24.0h)\n"),
            std::string::npos)
      << r.out;
  auto trades = lines(path("t.csv"));
  ASSERT_GT(trades.size(), 5u);
  EXPECT_NE(r.out.find(Sprintf("Trades:           %d (", trades.size() - 1)), std::string::npos);
  auto equity = lines(path("e.csv"));
  EXPECT_EQ(equity.front(), "time,price,eth,usdc,value,hodl_value");
  EXPECT_EQ(equity.size(), 1441u);  // one per minute
  EXPECT_EQ(equity[1], "2024-05-10T17:00:00Z,2000,1,1000,3000,3000");
}

TEST_F(BacktestCliTest, AWideExportWithSpacedTimesReplaysLikeTheTwoColumnFileAndGasIsASetting) {
  std::string narrow, wide = "open_time,open,high,low,close,volume,time\n";
  for (int i = 0; i < 420; ++i) {  // 17:00 to 23:59
    double p = 2000 * (1 + 0.03 * std::sin(i / 30.0));
    narrow += Sprintf("%d,%.2f\n", 1715360400 + 60 * i, p);
    wide += Sprintf("x,1,1,1,%.2f,7,2024-05-10 %02d:%02d:00\n", p, 17 + i / 60, i % 60);
  }
  auto summary = [&](std::vector<std::string> args) {
    Ran r = run(std::move(args));
    EXPECT_EQ(r.code, 0) << (r.err.empty() ? r.out : r.err[0]);
    auto j = json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : json::Value();
  };
  auto a = summary({"--csv", write("narrow.csv", narrow), "--json"});
  auto b = summary({"--csv", write("wide.csv", wide), "--json", "--columns", "time,close"});
  EXPECT_EQ(a, b);
  ASSERT_GT(a["trades"].get<double>(), 2);
  EXPECT_NEAR(a["gasETH"].get<double>(), 0.005 * a["trades"].get<double>(), 1e-12);
  auto free = summary({"--csv", path("narrow.csv"), "--json", "--set", "PAPER_GAS_ETH=0"});
  EXPECT_EQ(free["gasETH"].get<double>(), 0);
}

TEST_F(BacktestCliTest, OneSeedRepeatsTheRunExactly) {
  auto once = [&](const std::string& seed, const std::string& trades) {
    Ran r = run({"--sim", "30000", "--seed", seed, "--json", "--trades-csv", path(trades)});
    EXPECT_EQ(r.code, 0);
    return std::pair{r.out, lines(path(trades))};
  };
  auto a = once("5", "a.csv"), b = once("5", "b.csv"), c = once("6", "c.csv");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.first, c.first);
  auto summary = json::Parse(a.first);
  ASSERT_TRUE(summary) << a.first;
  EXPECT_EQ((*summary)["prices"], 30000);
  EXPECT_EQ((*summary)["trades"], a.second.size() - 1);
}

TEST_F(BacktestCliTest, ASweepRanksEveryCombinationAsItsOwnRunWouldEnd) {
  Ran r = run({"--sim", "40000", "--sweep", "GRID_LEVELS=4:8:2", "--sweep",
               "GRID_SPACING_PERCENT=1:2:1", "--sweep-csv", path("sweep.csv"), "--jobs", "3"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("6 combinations over 40000 prices, ranked by final value\n", 0), 0u) << r.out;
  auto rows = lines(path("sweep.csv"));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].rfind("rank,GRID_LEVELS,GRID_SPACING_PERCENT,final_value,", 0), 0u) << rows[0];
  // The figures' columns follow the older ones; each row gives the figures its run alone gives.
  std::vector<std::string> header;
  for (size_t start = 0;;) {
    size_t end = rows[0].find(',', start);
    header.push_back(rows[0].substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  ASSERT_LT(column("round_trips"), header.size());
  ASSERT_LT(column("sharpe"), header.size());
  double previous = 1e300;
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      size_t end = rows[i].find(',', start);
      f.push_back(rows[i].substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    EXPECT_EQ(f[0], std::to_string(i));
    double value = std::stod(f[3]);
    EXPECT_LE(value, previous);
    previous = value;
    // The same combination run alone ends with the same value.
    Ran alone = run({"--sim", "40000", "--json", "--set", "GRID_LEVELS=" + f[1], "--set",
                     "GRID_SPACING_PERCENT=" + f[2]});
    auto summary = json::Parse(alone.out);
    ASSERT_TRUE(summary) << alone.out;
    EXPECT_EQ((*summary)["finalValue"].get<double>(), value);
    EXPECT_EQ(std::to_string((*summary)["roundTrips"].get<int64_t>()), f[column("round_trips")]);
    const json::Value& sharpe = (*summary)["sharpe"];
    EXPECT_EQ(sharpe.is_null() ? "" : json::FormatNumber(sharpe.get<double>()),
              f[column("sharpe")]);
  }
}

TEST_F(BacktestCliTest, JsonSweepRowsGiveTheSettingsAsTheNumbersTyped) {
  Ran r = run({"--sim", "2000", "--json", "--sweep", "GRID_LEVELS=4:6:2", "--sweep",
               "GRID_SPACING_PERCENT=0.1:0.3:0.1"});
  ASSERT_EQ(r.code, 0) << (r.err.empty() ? "" : r.err.front());
  auto rows = json::Parse(r.out);
  ASSERT_TRUE(rows && rows->is_array()) << r.out;
  ASSERT_EQ(rows->size(), 6u);
  std::vector<double> spacings;
  for (const json::Value& row : *rows) {
    const json::Value& settings = row["settings"];
    ASSERT_TRUE(settings["GRID_LEVELS"].is_number_integer()) << settings.dump();
    ASSERT_TRUE(settings["GRID_SPACING_PERCENT"].is_number()) << settings.dump();
    spacings.push_back(settings["GRID_SPACING_PERCENT"].get<double>());
  }
  // 0.3 as typed, not the 0.30000000000000004 that 0.1 + 2 * 0.1 makes.
  EXPECT_EQ(std::count(spacings.begin(), spacings.end(), 0.3), 2);
}

}  // namespace
}  // namespace morva::e2e
