// morva-backtest as a whole process: exit statuses and their one-line messages, the outputs of a
// run and of a sweep, and the same output for the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/format.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

// What one finished process left behind. The code stays -1 when the process did not start or did
// not end in time, so such a run matches neither the 0 nor the 2 that the tests expect.
struct Ran {
  int code = -1;
  std::string out;
  std::vector<std::string> err;
};

class BacktestCliTest : public ::testing::Test {
 protected:
  // Runs the binary to its end with the test's own directory as working directory, so relative
  // files such as `.env` are looked for there. It blocks for up to 60 seconds; a test that has to
  // act on a live process starts it with Process::Start itself.
  Ran run(std::vector<std::string> args, Env env = {}) {
    auto p = Process::Start({.path = MORVA_BACKTEST_BINARY,
                             .args = std::move(args),
                             .env = std::move(env),
                             .workdir = dir_.path().string()});
    // EXPECT and an explicit return, because gtest's ASSERT macros return without a value and so
    // can't be used in a function that returns one.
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
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches any process. Binary mode keeps the bytes exactly as given.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // Gives an empty vector for a file that doesn't exist, which lets the kill test poll for a file
  // not yet created. A last line without a newline still counts as a line.
  static std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // gtest builds a new fixture object for each test, so files that one test writes are not in the
  // directory of another.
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
      // A limit the replay would not keep changes nothing: refused rather than ignored.
      {{"--sim", "10", "--set", "MAX_DAILY_TRADES=2"},
       "morva-backtest: --set MAX_DAILY_TRADES=2: a replay keeps the limits only with "
       "--enforce-limits"},
      {{"--sim", "10", "--sweep", "STOP_LOSS_PERCENT=1:3:1"},
       "morva-backtest: --sweep STOP_LOSS_PERCENT: a replay keeps the limits only with "
       "--enforce-limits"},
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
      {{"--sim", "10", "--candle-time", "open"}, "morva-backtest: --candle-time goes with --csv"},
      {{"--csv", bad, "--candle-time", "start"},
       "morva-backtest: bad --candle-time \"start\": want open or close (what the rows' times stamp)"},
      // A key the replay does not use is read as the service reads it, strictly.
      {{"--sim", "10"},
       "morva-backtest: load settings: STATUS_REPORT_INTERVAL_MINUTES=36028797018963968 in the "
       "environment or .env: STATUS_REPORT_INTERVAL_MINUTES must be at most 525600",
       {{"STATUS_REPORT_INTERVAL_MINUTES", "36028797018963968"}}},
      {{"--sim", "10", "--set", "PAPER_GAS_ETH=-1"},
       "morva-backtest: bad --set PAPER_GAS_ETH=-1: PAPER_GAS_ETH must be between 0 and 1000"},
      // Walk-forward and Monte Carlo.
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--walk-forward", "14d"},
       "morva-backtest: bad --walk-forward 14d: want TRAIN:TEST[:STEP], such as 14d:7d"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--walk-forward", "2w:1w"},
       "morva-backtest: bad --walk-forward 2w:1w: 2w is not a duration (a whole number and d, h, "
       "m or s: 14d, 36h, 90m, 1d12h)"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--walk-forward", "14d:7d:1d"},
       "morva-backtest: bad --walk-forward 14d:7d:1d: STEP must not be shorter than TEST: "
       "overlapping test windows cannot carry one wallet"},
      {{"--sim", "10", "--walk-forward", "14d:7d"},
       "morva-backtest: --walk-forward needs at least one --sweep to choose from"},
      {{"--sim", "1000", "--sweep", "GRID_LEVELS=4:6:2", "--walk-forward", "14d:7d"},
       "morva-backtest: --walk-forward 14d:7d: the training window (14d) is not shorter than the "
       "series (8h19m30s)"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--objective", "sharpe"},
       "morva-backtest: --objective goes with --walk-forward"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--walk-forward", "1h:1h", "--objective",
        "profit"},
       "morva-backtest: bad --objective profit: want final-value, sharpe or return-over-drawdown"},
      {{"--sim", "10", "--monte-carlo", "0"},
       "morva-backtest: bad --monte-carlo 0: want 1 to 10000 paths"},
      {{"--sim", "10", "--monte-carlo", "10", "--sweep", "GRID_LEVELS=4:6:2"},
       "morva-backtest: --monte-carlo runs one configuration; it does not go with --sweep"},
      {{"--sim", "10", "--monte-carlo", "10", "--block-length", "5"},
       "morva-backtest: --block-length resamples a --csv or --from-db series; --sim draws fresh "
       "walks (see --volatility)"},
      {{"--csv", bad, "--block-length", "5"}, "morva-backtest: --block-length goes with --monte-carlo"},
      {{"--csv", bad, "--monte-carlo", "3", "--block-length", "0"},
       "morva-backtest: bad --block-length 0: want 1 to 1000000 returns"},
      {{"--csv", bad, "--volatility", "0.01"}, "morva-backtest: --volatility goes with --sim"},
      // Resumed and sharded sweeps.
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--resume"},
       "morva-backtest: --resume needs --sweep-csv, the file to resume"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--shard", "2/2"},
       "morva-backtest: bad --shard 2/2: K counts from 0 and must be below N"},
      {{"--sim", "10", "--shard", "0/2"},
       "morva-backtest: --shard splits a --sweep's combinations; it needs --sweep, without "
       "--walk-forward"},
      {{"--sim", "10", "--sweep", "GRID_LEVELS=4:6:2", "--shard", "2/3"},
       "morva-backtest: --shard 2/3 holds no combination: the sweep has 2"},
      {{"merge", bad},
       "morva-backtest merge: " + bad + ": not a sweep CSV (its header is timestamp,price)"},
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
  // A typo the service would warn of and replace is refused here; the environment comes first.
  write(".env", "GRID_SPACING_PERCENT=1.5%\n");
  r = run({"--sim", "10"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, std::vector<std::string>{"morva-backtest: load settings: "
                                            "GRID_SPACING_PERCENT=1.5% in the environment or "
                                            ".env: GRID_SPACING_PERCENT must be a decimal number"});
  EXPECT_EQ(run({"--sim", "10"}, {{"GRID_SPACING_PERCENT", "1.5"}}).code, 0);
}

TEST_F(BacktestCliTest, VersionPrintsAndExits) {
  Ran r = run({"--version"}, {{"GRID_LEVELS", "ten"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "morva-backtest 2.0.0\n");
  EXPECT_TRUE(r.err.empty());
}

TEST_F(BacktestCliTest, ACsvRunWritesTheSummaryTradesAndEquity) {
  // A day of prices a minute apart swinging ±3 % around 2000: the grid trades both ways.
  std::string csv = "timestamp,price\n";
  // The first timestamp is 2024-05-10T17:00:00Z and the last is 1439 minutes later, 16:59 the next
  // day; the span of 23h59m rounds to the 24.0h expected below. The sine repeats about every 377
  // minutes (2π * 60), so the day holds nearly four swings between 1940 and 2060.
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
  // Header plus at least five trades. Being an ASSERT, it also keeps `size() - 1` below from
  // wrapping around on an empty file.
  ASSERT_GT(trades.size(), 5u);
  // The header line is not a trade, hence the minus one. The " (" after the number makes it match
  // in full: a count of 12 is not found in 120.
  EXPECT_NE(r.out.find(Sprintf("Trades:           %d (", trades.size() - 1)), std::string::npos);
  auto equity = lines(path("e.csv"));
  EXPECT_EQ(equity.front(), "time,price,eth,usdc,value,hodl_value");
  EXPECT_EQ(equity.size(), 1441u);  // one per minute
  // Before any trade the wallet is worth 1 ETH * 2000 + 1000 USDC = 3000, and merely holding it is
  // worth the same. The sine is 0 at i = 0, which makes the first price exactly 2000.
  EXPECT_EQ(equity[1], "2024-05-10T17:00:00Z,2000,1,1000,3000,3000");
}

TEST_F(BacktestCliTest, AWideExportWithSpacedTimesReplaysLikeTheTwoColumnFileAndGasIsASetting) {
  std::string narrow, closes, wide = "open_time,open,high,low,close,volume,time\n";
  for (int i = 0; i < 420; ++i) {  // 17:00 to 23:59
    double p = 2000 * (1 + 0.03 * std::sin(i / 30.0));
    narrow += Sprintf("%d,%.2f\n", 1715360400 + 60 * i, p);
    closes += Sprintf("%d,%.2f\n", 1715360400 + 60 * (i + 1), p);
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
  // Stamped at their open time, the minute candles are the series of their closes.
  EXPECT_EQ(summary({"--csv", write("closes.csv", closes), "--json"}),
            summary({"--csv", path("narrow.csv"), "--json", "--candle-time", "open"}));
  ASSERT_GT(a["trades"].get<double>(), 2);
  EXPECT_NEAR(a["gasETH"].get<double>(), 0.005 * a["trades"].get<double>(), 1e-12);
  auto free = summary({"--csv", path("narrow.csv"), "--json", "--set", "PAPER_GAS_ETH=0"});
  EXPECT_EQ(free["gasETH"].get<double>(), 0);
}

TEST_F(BacktestCliTest, TheClassicGridSellsTheLevelAboveBeforeALevelBuysAgain) {
  // Per level (the trades CSV's second column): bought, and the level above has not sold since.
  auto rebuysWithoutSell = [&](const std::string& mode, size_t* trades) {
    const std::string file = path(mode + ".csv");
    Ran r = run({"--sim", "100000", "--seed", "11", "--set", "GRID_REARM_MODE=" + mode, "--set",
                 "GRID_SPACING_PERCENT=0.5", "--set", "POST_TRADE_COOLDOWN_SECONDS=0", "--set",
                 "PAPER_INITIAL_USDC=20000", "--trades-csv", file});
    EXPECT_EQ(r.code, 0) << (r.err.empty() ? r.out : r.err[0]);
    std::vector<bool> waiting(64, false);
    int rebuys = 0;
    auto rows = lines(file);
    *trades = rows.empty() ? 0 : rows.size() - 1;
    for (size_t i = 1; i < rows.size(); ++i) {
      const size_t first = rows[i].find(',');
      const size_t second = rows[i].find(',', first + 1);
      const size_t level = std::stoul(rows[i].substr(first + 1, second - first - 1));
      const bool buy = rows[i].compare(second + 1, 4, "buy,") == 0;
      if (level + 1 >= waiting.size()) continue;
      if (buy) {
        rebuys += waiting[level] ? 1 : 0;
        waiting[level] = true;
      } else if (level > 0) {
        waiting[level - 1] = false;
      }
    }
    return rebuys;
  };
  size_t classicTrades = 0, neighbourTrades = 0;
  EXPECT_EQ(rebuysWithoutSell("classic", &classicTrades), 0);
  EXPECT_GT(classicTrades, 20u);
  EXPECT_GT(rebuysWithoutSell("neighbour", &neighbourTrades), 0);
  EXPECT_GT(neighbourTrades, 20u);
}

// --enforce-limits keeps the live limits in the replay: with MAX_DAILY_TRADES=2 no trading day
// (from 17:00 UTC) holds more than two trades, the summary says what the limits refused, and a
// run without the flag is the default run, byte for byte, whatever limits the settings hold.
TEST_F(BacktestCliTest, EnforcedLimitsCapTheTradesOfEachTradingDay) {
  const std::vector<std::string> base = {"--sim", "20000", "--seed", "3", "--set",
                                         "GRID_SPACING_PERCENT=0.3", "--set",
                                         "POST_TRADE_COOLDOWN_SECONDS=0", "--set",
                                         "PRICE_CHECK_INTERVAL_SECONDS=30"};
  auto with = [&](std::vector<std::string> extra, const std::string& trades) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--trades-csv", path(trades)});
    return run(args);
  };
  Ran free = with({}, "free.csv");
  ASSERT_EQ(free.code, 0) << (free.err.empty() ? free.out : free.err[0]);
  Ran capped = with({"--enforce-limits", "--set", "MAX_DAILY_TRADES=2"}, "capped.csv");
  ASSERT_EQ(capped.code, 0) << (capped.err.empty() ? capped.out : capped.err[0]);

  // Trades per trading day, from the trades CSV's times (the first column).
  auto perDay = [&](const std::string& file) {
    std::map<std::string, int> days;
    auto rows = lines(path(file));
    for (size_t i = 1; i < rows.size(); ++i) {
      auto at = ParseRFC3339(rows[i].substr(0, rows[i].find(',')));
      EXPECT_TRUE(at) << rows[i];
      if (at) ++days[at->Add(-std::chrono::hours(17)).UTC().Date()];
    }
    return days;
  };
  const auto freeDays = perDay("free.csv"), cappedDays = perDay("capped.csv");
  int most = 0;
  for (const auto& [day, n] : freeDays) most = std::max(most, n);
  ASSERT_GT(most, 2) << "the series must trade more than the limit on some day";
  ASSERT_FALSE(cappedDays.empty());
  for (const auto& [day, n] : cappedDays) EXPECT_LE(n, 2) << day;
  EXPECT_NE(capped.out.find("Limits refused:   "), std::string::npos) << capped.out;
  EXPECT_NE(capped.out.find("(at most 2 trades in a trading day)"), std::string::npos) << capped.out;
  EXPECT_NE(capped.out.find("Limit stop:       none"), std::string::npos) << capped.out;
  EXPECT_EQ(free.out.find("Limit"), std::string::npos) << free.out;

  // The environment's limits do nothing without the flag.
  Env env;
  env["MAX_DAILY_TRADES"] = "1";
  env["STOP_LOSS_PERCENT"] = "0.1";
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--trades-csv", path("env.csv")});
  Ran fromEnv = run(args, env);
  EXPECT_EQ(fromEnv.out, free.out);
  EXPECT_EQ(lines(path("env.csv")), lines(path("free.csv")));

  // The JSON summary names them too.
  Ran json = with({"--enforce-limits", "--set", "MAX_DAILY_TRADES=2", "--json"}, "json.csv");
  auto summary = json::Parse(json.out);
  ASSERT_TRUE(summary) << json.out;
  EXPECT_EQ((*summary)["limits"]["mostTradesInADay"], 2);
  EXPECT_GT((*summary)["limits"]["refusedDailyTrades"].get<int64_t>(), 0);
  EXPECT_TRUE((*summary)["limits"]["stop"].is_null());
}

TEST_F(BacktestCliTest, OneSeedRepeatsTheRunExactly) {
  auto once = [&](const std::string& seed, const std::string& trades) {
    Ran r = run({"--sim", "30000", "--seed", seed, "--json", "--trades-csv", path(trades)});
    EXPECT_EQ(r.code, 0);
    return std::pair{r.out, lines(path(trades))};
  };
  // The first two runs share a seed but write separate trade files, so the comparison can't be of
  // one file with itself. The third run shows that the seed matters at all: without it, a program
  // that ignored `--seed` would pass.
  auto a = once("5", "a.csv"), b = once("5", "b.csv"), c = once("6", "c.csv");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.first, c.first);
  auto summary = json::Parse(a.first);
  ASSERT_TRUE(summary) << a.first;
  EXPECT_EQ((*summary)["prices"], 30000);
  EXPECT_EQ((*summary)["trades"], a.second.size() - 1);
}

TEST_F(BacktestCliTest, ASweepRanksEveryCombinationAsItsOwnRunWouldEnd) {
  // 4:8:2 gives 4, 6 and 8, and 1:2:1 gives 1 and 2: six combinations, or seven lines with the
  // header. No seed is given here or in the single runs further down, so the two agree only if the
  // default seed is fixed.
  Ran r = run({"--sim", "40000", "--sweep", "GRID_LEVELS=4:8:2", "--sweep",
               "GRID_SPACING_PERCENT=1:2:1", "--sweep-csv", path("sweep.csv"), "--jobs", "3"});
  ASSERT_EQ(r.code, 0) << r.out;
  // `rfind(prefix, 0)` can match at position 0 only, which makes this a test for how the output
  // starts.
  EXPECT_EQ(r.out.rfind("6 combinations over 40000 prices, ranked by final value\n", 0), 0u) << r.out;
  auto rows = lines(path("sweep.csv"));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].rfind("rank,GRID_LEVELS,GRID_SPACING_PERCENT,final_value,", 0), 0u) << rows[0];
  // The figures' columns follow the older ones; each row gives the figures its run alone gives.
  std::vector<std::string> header;
  // Splits at every comma and keeps empty fields, including one at the end. Row fields must stay
  // aligned with the header's, because a missing Sharpe ratio is written as an empty cell.
  for (size_t start = 0;;) {
    size_t end = rows[0].find(',', start);
    header.push_back(rows[0].substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Gives `header.size()` for a name that isn't there. The two ASSERTs below rule that out before
  // the result is used to index a row.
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
    // Equal neighbours are allowed, since two combinations may end with the same value; the
    // starting 1e300 lets the first row pass.
    EXPECT_LE(value, previous);
    previous = value;
    // The same combination run alone ends with the same value.
    Ran alone = run({"--sim", "40000", "--json", "--set", "GRID_LEVELS=" + f[1], "--set",
                     "GRID_SPACING_PERCENT=" + f[2]});
    auto summary = json::Parse(alone.out);
    ASSERT_TRUE(summary) << alone.out;
    // Exact equality on purpose: the CSV and the JSON must both print enough digits to give back
    // the same double.
    EXPECT_EQ((*summary)["finalValue"].get<double>(), value);
    EXPECT_EQ(std::to_string((*summary)["roundTrips"].get<int64_t>()), f[column("round_trips")]);
    const json::Value& sharpe = (*summary)["sharpe"];
    EXPECT_EQ(sharpe.is_null() ? "" : json::FormatNumber(sharpe.get<double>()),
              f[column("sharpe")]);
  }
}

// With --cache the sweep runs over the mapped copy in place, the run that makes it and the run
// that finds it alike: the same file as the sweep over the text.
TEST_F(BacktestCliTest, ASweepOverTheCacheRanksAsTheSweepOverTheText) {
  std::string csv = "timestamp,price\n";
  for (int i = 0; i < 3000; ++i) {
    csv += std::to_string(1700000000 + 30 * i) + "," +
           std::to_string(2000 + 60 * std::sin(i / 90.0) + (i % 7)) + "\n";
  }
  write("prices.csv", csv);
  // All three sweeps read the same prices.csv but write their own result file. Their order
  // matters: the text sweep runs before any cache has been made, and the last call finds what the
  // second one left.
  auto sweep = [&](const std::string& out, bool cache) {
    std::vector<std::string> args = {"--csv", path("prices.csv"), "--sweep", "GRID_LEVELS=4:8:2",
                                     "--sweep-csv", path(out), "--jobs", "2"};
    if (cache) args.push_back("--cache");
    return run(args).code;
  };
  ASSERT_EQ(sweep("text.csv", false), 0);
  ASSERT_EQ(sweep("made.csv", true), 0);
  ASSERT_EQ(sweep("found.csv", true), 0);
  EXPECT_EQ(lines(path("made.csv")), lines(path("text.csv")));
  EXPECT_EQ(lines(path("found.csv")), lines(path("text.csv")));
}

TEST_F(BacktestCliTest, ASweepKilledWithKill9ResumesIntoTheFileOfAnUninterruptedOne) {
  // Nine levels (4 to 12) times four spacings (0.5, 1, 1.5, 2) make 36 combinations, 37 lines with
  // the header; the numbers below rest on this. A million prices on a single job keep the sweep
  // going long enough to be killed midway.
  const std::vector<std::string> sweep = {"--sim", "1000000", "--sweep", "GRID_LEVELS=4:12:1",
                                          "--sweep", "GRID_SPACING_PERCENT=0.5:2:0.5",
                                          "--jobs", "1"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), sweep.begin(), sweep.end());
    return more;
  };
  Ran whole = run(with({"--sweep-csv", path("whole.csv")}));
  ASSERT_EQ(whole.code, 0) << whole.err.size();

  // Killed once the first of its parts is in the file: the rows so far stay, unranked.
  const std::string killed = path("killed.csv");
  // Started directly, because `run` returns only after the process has ended and this one has to
  // be killed while it works.
  auto p = Process::Start({.path = MORVA_BACKTEST_BINARY,
                           .args = with({"--sweep-csv", killed}),
                           .env = {},
                           .workdir = dir_.path().string()});
  ASSERT_TRUE(p) << p.error().message();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       lines(killed).size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  (*p)->Signal(SIGKILL);
  auto status = (*p)->Wait(10s);
  ASSERT_TRUE(status);
  // A sweep that had finished by itself would show no SIGKILL here, and the resume below would
  // then have nothing left to prove.
  ASSERT_EQ(status->signal, SIGKILL) << "the sweep ended before it was killed";
  std::vector<std::string> kept = lines(killed);
  ASSERT_GE(kept.size(), 2u);
  // Fewer than 37 lines means that at least one combination is left for the resumed run.
  ASSERT_LT(kept.size(), 37u);
  // The leading comma is an empty rank cell: ranks can't be known until every combination has
  // ended.
  EXPECT_EQ(kept[1].front(), ',') << kept[1];
  // Half a row, as a kill inside a write leaves it.
  std::ofstream(killed, std::ios::app | std::ios::binary) << ",9,1.5,20";

  Ran resumed = run(with({"--sweep-csv", killed, "--resume"}));
  ASSERT_EQ(resumed.code, 0) << (resumed.err.empty() ? "" : resumed.err.front());
  // `kept` was read before the half row was appended, so that row must be dropped and its
  // combination run again. With 10 lines kept, 9 combinations were in the file and 37 - 10 = 27
  // are run now, 36 together.
  EXPECT_EQ(resumed.out, Sprintf("36 combinations: %d were in %s, %d run now; ranked in %s\n",
                                 kept.size() - 1, killed, 37 - kept.size(), killed));
  EXPECT_EQ(lines(killed), lines(path("whole.csv")));
}

TEST_F(BacktestCliTest, TheReArmModeIsASweepAxisThatShardsMergeAndEachRowIsItsOwnRun) {
  const std::vector<std::string> sweep = {"--sim", "60000", "--seed", "3", "--sweep",
                                          "GRID_REARM_MODE=neighbour,classic", "--sweep",
                                          "GRID_LEVELS=4:6:2", "--set", "GRID_SPACING_PERCENT=0.5"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), sweep.begin(), sweep.end());
    return more;
  };
  Ran whole = run(with({"--sweep-csv", path("whole.csv")}));
  ASSERT_EQ(whole.code, 0) << (whole.err.empty() ? whole.out : whole.err.front());
  auto rows = lines(path("whole.csv"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].rfind("rank,GRID_REARM_MODE,GRID_LEVELS,final_value,", 0), 0u) << rows[0];
  std::map<std::string, std::map<std::string, std::string>> finals;  // levels, mode: final value
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    const size_t a = rows[i].find(','), b = rows[i].find(',', a + 1), c = rows[i].find(',', b + 1);
    const std::string mode = rows[i].substr(a + 1, b - a - 1);
    const std::string levels = rows[i].substr(b + 1, c - b - 1);
    finals[levels][mode] = rows[i].substr(c + 1, rows[i].find(',', c + 1) - c - 1);
    Ran alone = run({"--sim", "60000", "--seed", "3", "--json", "--set", "GRID_SPACING_PERCENT=0.5",
                     "--set", "GRID_REARM_MODE=" + mode, "--set", "GRID_LEVELS=" + levels});
    auto summary = json::Parse(alone.out);
    ASSERT_TRUE(summary) << alone.out;
    EXPECT_EQ(json::FormatNumber((*summary)["finalValue"].get<double>()), finals[levels][mode]);
  }
  // The modes end elsewhere on the same prices.
  EXPECT_NE(finals["4"]["classic"], finals["4"]["neighbour"]);

  // Two shards merge into the file of the sweep in one process.
  for (const char* shard : {"0/2", "1/2"}) {
    Ran part = run(with({"--shard", shard, "--sweep-csv", path(std::string("shard-") + shard[0] + ".csv")}));
    ASSERT_EQ(part.code, 0) << (part.err.empty() ? part.out : part.err.front());
  }
  Ran merged = run({"merge", path("shard-1.csv"), path("shard-0.csv")});
  ASSERT_EQ(merged.code, 0) << (merged.err.empty() ? merged.out : merged.err.front());
  std::string wholeText;
  for (const std::string& l : rows) wholeText += l + "\n";
  EXPECT_EQ(merged.out, wholeText);

  // The report's sweep names the modes as they are written.
  Ran json = run(with({"--json"}));
  auto ranked = json::Parse(json.out);
  ASSERT_TRUE(ranked && ranked->is_array()) << json.out;
  EXPECT_TRUE((*ranked)[0]["settings"]["GRID_REARM_MODE"].is_string());
}

TEST_F(BacktestCliTest, JsonSweepRowsGiveTheSettingsAsTheNumbersTyped) {
  Ran r = run({"--sim", "2000", "--json", "--sweep", "GRID_LEVELS=4:6:2", "--sweep",
               "GRID_SPACING_PERCENT=0.1:0.3:0.1"});
  ASSERT_EQ(r.code, 0) << (r.err.empty() ? "" : r.err.front());
  auto rows = json::Parse(r.out);
  ASSERT_TRUE(rows && rows->is_array()) << r.out;
  // Two levels times three spacings. Each spacing comes up once per level, which is why 0.3 is
  // expected twice at the end.
  ASSERT_EQ(rows->size(), 6u);
  std::vector<double> spacings;
  for (const json::Value& row : *rows) {
    const json::Value& settings = row["settings"];
    // An integer setting has to appear as 4, not as 4.0 or the string "4".
    ASSERT_TRUE(settings["GRID_LEVELS"].is_number_integer()) << settings.dump();
    ASSERT_TRUE(settings["GRID_SPACING_PERCENT"].is_number()) << settings.dump();
    spacings.push_back(settings["GRID_SPACING_PERCENT"].get<double>());
  }
  // 0.3 as typed, not the 0.30000000000000004 that 0.1 + 2 * 0.1 makes.
  EXPECT_EQ(std::count(spacings.begin(), spacings.end(), 0.3), 2);
}

// Twelve days of prices a minute apart, swinging ±3 % around 2000 twice a day.
std::string swingingDays(int days) {
  std::string csv = "timestamp,price\n";
  for (int i = 0; i < days * 1440; ++i) {
    // The period is 2π * 114.6, about 720 minutes, which gives the two swings a day.
    csv += Sprintf("%d,%.2f\n", 1715360400 + 60 * i, 2000 * (1 + 0.03 * std::sin(i / 114.6)));
  }
  return csv;
}

TEST_F(BacktestCliTest, AWalkForwardReportsEachWindowAndTheStitchedTestRuns) {
  const std::string file = write("days.csv", swingingDays(12));
  const std::vector<std::string> common = {
      "--csv", file, "--set", "POST_TRADE_COOLDOWN_SECONDS=0", "--sweep",
      "GRID_SPACING_PERCENT=1:2:1", "--walk-forward", "3d:2d", "--objective", "sharpe"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = common;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  Ran r = run(with({"--json", "--trades-csv", path("t.csv"), "--equity-csv", path("e.csv"),
                    "--jobs", "3"}));
  ASSERT_EQ(r.code, 0) << (r.err.empty() ? r.out : r.err[0]);
  auto j = json::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["walkForward"]["objective"], "sharpe");
  EXPECT_EQ((*j)["walkForward"]["step"], "2d");
  // Training windows from day 0 every 2 days while 3 days fit before the end: 0, 2, 4, 6, 8.
  const json::Value& windows = (*j)["windows"];
  ASSERT_EQ(windows.size(), 5u);
  EXPECT_EQ(windows[0]["trainFrom"], "2024-05-10T17:00:00Z");
  EXPECT_EQ(windows[0]["testFrom"], "2024-05-13T17:00:00Z");
  EXPECT_EQ(windows[4]["testTo"], "2024-05-23T17:00:00Z");
  int64_t trades = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    const json::Value& w = windows[i];
    SCOPED_TRACE(w.dump());
    EXPECT_TRUE(w["settings"]["GRID_SPACING_PERCENT"].is_number());
    EXPECT_EQ(w["trainObjectives"].size(), 2u);
    // Ranked by the ratio of the hourly returns, not annualised: a 3-day window has no yearly
    // Sharpe.
    EXPECT_EQ(w["inSampleObjective"], w["inSample"]["sampleSharpe"]);
    EXPECT_TRUE(w["inSample"]["sharpe"].is_null());
    trades += w["outOfSample"]["trades"].get<int64_t>();
    // The wallet goes on from where the previous test window left it.
    if (i > 0) {
      const json::Value& before = windows[i - 1]["outOfSample"];
      const json::Value& now = w["outOfSample"];
      EXPECT_DOUBLE_EQ(now["startValue"].get<double>(),
                       before["finalETH"].get<double>() * now["firstPrice"].get<double>() +
                           before["finalUSDC"].get<double>());
    }
  }
  EXPECT_GT(trades, 0);
  EXPECT_EQ(lines(path("t.csv")).size(), static_cast<size_t>(trades) + 1);
  auto equity = lines(path("e.csv"));
  EXPECT_EQ(equity.front(), "time,price,eth,usdc,value,hodl_value");
  // The test windows cover days 3 to 12, one line a minute.
  EXPECT_EQ(equity.size(), 9u * 1440 + 1);
  EXPECT_EQ(equity[1].rfind("2024-05-13T17:00:00Z,", 0), 0u) << equity[1];
  EXPECT_EQ((*j)["outOfSample"]["startValue"], windows[0]["outOfSample"]["startValue"]);
  EXPECT_EQ((*j)["outOfSample"]["finalValue"], windows[4]["outOfSample"]["finalValue"]);

  Ran text = run(with({}));
  ASSERT_EQ(text.code, 0);
  EXPECT_EQ(text.out.rfind("Walk-forward: 5 windows, training 3d, testing 2d, every 2d; 2 "
                           "combinations chosen by sharpe\n",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("\n5    2024-05-18T17:00:00Z 2024-05-21T17:00:00Z 2024-05-23T17:00:00Z"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nEfficiency:       "), std::string::npos) << text.out;
}

TEST_F(BacktestCliTest, MonteCarloIsTheSameOnAnyNumberOfThreadsAndWritesItsFan) {
  const std::string file = write("days.csv", swingingDays(3));
  auto mc = [&](const std::string& jobs, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--csv", file, "--monte-carlo", "40", "--block-length",
                                     "120", "--seed", "3", "--jobs", jobs};
    // Extra arguments go last, so a flag given here follows the same flag in the fixed part.
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  };
  Ran one = mc("1", {"--json", "--equity-csv", path("fan1.csv")});
  Ran four = mc("4", {"--json", "--equity-csv", path("fan4.csv")});
  ASSERT_EQ(one.code, 0) << (one.err.empty() ? one.out : one.err[0]);
  // Holds only if each path's random numbers and the merging of results don't depend on which
  // thread ran it or when it finished. Standard output must not mention the job count or the fan's
  // file name either.
  EXPECT_EQ(one.out, four.out);
  EXPECT_EQ(lines(path("fan1.csv")), lines(path("fan4.csv")));
  auto j = json::Parse(one.out);
  ASSERT_TRUE(j) << one.out;
  EXPECT_EQ((*j)["monteCarlo"]["method"], "block-bootstrap");
  EXPECT_EQ((*j)["monteCarlo"]["blockLength"], 120);
  EXPECT_EQ((*j)["monteCarlo"]["prices"], 3 * 1440);
  for (const char* figure : {"finalValue", "maxDrawdownPercent", "roundTrips"}) {
    const json::Value& p = (*j)[figure];
    SCOPED_TRACE(figure);
    EXPECT_LE(p["p5"].get<double>(), p["p25"].get<double>());
    EXPECT_LE(p["p25"].get<double>(), p["p50"].get<double>());
    EXPECT_LE(p["p50"].get<double>(), p["p75"].get<double>());
    EXPECT_LE(p["p75"].get<double>(), p["p95"].get<double>());
  }
  const double loss = (*j)["lossProbability"].get<double>();
  EXPECT_GE(loss, 0);
  EXPECT_LE(loss, 1);
  // Comparing with exactly 0 works because 40 is 32 + 8: dividing a small whole number by a sum of
  // two powers of two and multiplying back is exact in IEEE doubles. Other path counts may need a
  // tolerance; 1.0 / 49 * 49 is just below 1.
  EXPECT_EQ(std::fmod(loss * 40, 1), 0);  // a whole number of the 40 paths
  auto fan = lines(path("fan1.csv"));
  EXPECT_EQ(fan.front(), "time,p5,p25,p50,p75,p95");
  ASSERT_EQ(fan.size(), (*j)["fan"].size() + 1);
  EXPECT_EQ(fan.size(), 72u + 1);  // hourly over three days
  // Every path starts from the same wallet and price, 1 ETH at 2000 plus 1000 USDC, so all five
  // percentiles coincide in the first row.
  EXPECT_EQ(fan[1], "2024-05-10T17:00:00Z,3000,3000,3000,3000,3000");
  // This command line carries `--seed 3` first and `--seed 4` after it; the result must not be
  // that of seed 3.
  EXPECT_NE(mc("2", {"--seed", "4", "--json"}).out, one.out);

  Ran text = mc("2");
  ASSERT_EQ(text.code, 0);
  EXPECT_EQ(text.out.rfind("Monte Carlo: 40 paths of 4320 prices, block bootstrap of the series' "
                           "log returns in blocks of 120, seed 3\nStart value:      $3000.00\n",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("\nProbability of loss: "), std::string::npos) << text.out;

  // Walks of --sim, drawn the same way, at the stated volatility.
  Ran sim = run({"--sim", "2000", "--monte-carlo", "5", "--volatility", "0.001", "--json"});
  ASSERT_EQ(sim.code, 0) << (sim.err.empty() ? sim.out : sim.err[0]);
  auto s = json::Parse(sim.out);
  ASSERT_TRUE(s) << sim.out;
  EXPECT_EQ((*s)["monteCarlo"]["method"], "random-walk");
  EXPECT_EQ((*s)["monteCarlo"]["volatility"], 0.001);
  // Block length belongs to resampling a recorded series, so a freshly drawn walk reports none.
  EXPECT_TRUE((*s)["monteCarlo"]["blockLength"].is_null());
}

}  // namespace
}  // namespace morva::e2e
