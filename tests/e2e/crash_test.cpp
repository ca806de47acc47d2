// kill -9 in the middle of trades. A trigger slows every write to the trading tables to 40 ms
// (as on a loaded server), so a trade's writes take a good fraction of a second; the service is
// killed at a random moment after it has announced a trade, restarted on the same database, and
// after every kill the stored state has to agree with itself: the trade history, the wallet's
// trade list and the trade counter hold the same trades, the wallet's balances are its initial
// amounts plus those trades, and the grid's filled levels are what those trades left. The
// restarted service then resumes from exactly that state.
//
// MORVA_CRASH_KILLS sets the number of kills (default 5; each takes one to three seconds),
// MORVA_CRASH_SEED the seed of the kill moments (default: drawn at random; printed either way).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnnounced = "] [PAPER] Executing ";
constexpr std::string_view kStatus = "] [PAPER] Status: ";
// The killed service's connections carry this name, so the test can wait for them to end.
constexpr std::string_view kAppName = "morva-crash-victim";

constexpr std::string_view kSlowWrites = R"sql(
CREATE OR REPLACE FUNCTION crash_test_slow_write() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_sleep(0.04);
  RETURN NEW;
END $$;
CREATE TRIGGER crash_test_slow_grid_state BEFORE INSERT OR UPDATE ON grid_state
  FOR EACH ROW EXECUTE FUNCTION crash_test_slow_write();
CREATE TRIGGER crash_test_slow_trade_history BEFORE INSERT OR UPDATE ON trade_history
  FOR EACH ROW EXECUTE FUNCTION crash_test_slow_write();
)sql";

constexpr std::string_view kFastWrites = R"sql(
DROP TRIGGER IF EXISTS crash_test_slow_grid_state ON grid_state;
DROP TRIGGER IF EXISTS crash_test_slow_trade_history ON trade_history;
DROP FUNCTION IF EXISTS crash_test_slow_write();
)sql";

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

uint32_t Seed() {
  if (const char* text = std::getenv("MORVA_CRASH_SEED"); text != nullptr && *text != '\0') {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// Waits for the `n`-th line of standard output that contains `needle`.
bool WaitForNth(Process& p, std::string_view needle, int n, std::chrono::milliseconds timeout) {
  int seen = 0;
  return p
      .WaitForLine(Output::kStdout,
                   [&](std::string_view line) { return Contains(line, needle) && ++seen == n; },
                   timeout)
      .has_value();
}

// Waits for the first status line after the `n`-th trade announcement: the trade is done.
bool WaitForTradeDone(Process& p, int n, std::chrono::milliseconds timeout) {
  int announced = 0;
  return p
      .WaitForLine(Output::kStdout,
                   [&](std::string_view line) {
                     if (Contains(line, kAnnounced)) ++announced;
                     return announced == n && Contains(line, kStatus);
                   },
                   timeout)
      .has_value();
}

double Num(const json::Value& object, std::string_view key) {
  const json::Value* v = json::Find(object, key);
  return v != nullptr && v->is_number() ? v->get<double>() : std::nan("");
}

std::string Text(const json::Value& object, std::string_view key) {
  const json::Value* v = json::Find(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// What the tables hold: the trade history in order and the active grid state with its wallet.
struct Stored {
  std::vector<json::Value> trades;
  std::vector<json::Value> active;
};

Result<Stored> ReadStored() {
  Stored s;
  // With each trade, how many price rows its check left at its time (one: its own).
  MORVA_TRY(s.trades, QueryRows("SELECT side, grid_level, price, tx_hash, (SELECT count(*) FROM "
                                "price_history p WHERE p.timestamp = t.timestamp) AS prices "
                                "FROM trade_history t ORDER BY id",
                                "tnntn"));
  MORVA_TRY(s.active,
            QueryRows("SELECT grid_levels_json, trades_executed, paper_eth_balance, "
                      "paper_usdc_balance, paper_total_gas_spent, paper_trades_json, "
                      "paper_initial_eth, paper_initial_usdc FROM grid_state_snapshot WHERE is_active",
                      "jnnnnjnn"));
  return s;
}

bool Near(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

// Every way in which the stored state disagrees with itself; empty when it is consistent.
std::vector<std::string> Inconsistencies(const Stored& s) {
  std::vector<std::string> out;
  if (s.active.size() != 1) return {fmt::format("{} active grid states", s.active.size())};
  const json::Value& state = s.active.front();
  const json::Value& wallet = state["paper_trades_json"];
  const json::Value& grid = state["grid_levels_json"];
  if (!wallet.is_array() || !grid.is_array()) return {"no wallet trade list or no grid stored"};

  const size_t n = s.trades.size();
  const double executed = Num(state, "trades_executed");
  if (wallet.size() != n || executed != static_cast<double>(n)) {
    out.push_back(fmt::format("{} trade rows, {} trades in the wallet, trades_executed {}", n,
                              wallet.size(), executed));
  }
  std::set<std::string> hashes;
  for (const auto& row : s.trades) {
    if (!hashes.insert(Text(row, "tx_hash")).second) {
      out.push_back("tx_hash stored twice: " + Text(row, "tx_hash"));
    }
    if (Num(row, "prices") != 1) {
      out.push_back(fmt::format("trade {} has {} price rows at its time", Text(row, "tx_hash"),
                                Num(row, "prices")));
    }
  }
  for (size_t i = 0; i < std::min(n, wallet.size()); ++i) {
    const json::Value& row = s.trades[i];
    const json::Value& t = wallet[i];
    if (Num(t, "id") != static_cast<double>(i + 1) || Text(t, "side") != Text(row, "side") ||
        Num(t, "gridLevel") != Num(row, "grid_level") ||
        Num(t, "executionPrice") != Num(row, "price")) {
      out.push_back(fmt::format("trade {}: row {} but wallet entry {}", i + 1, row.dump(),
                                t.dump()));
    }
  }

  // The wallet holds its initial amounts plus the effect of its trades.
  double eth = Num(state, "paper_initial_eth");
  double usdc = Num(state, "paper_initial_usdc");
  double gas = 0;
  for (const auto& t : wallet) {
    const double sign = Text(t, "side") == "buy" ? 1 : -1;
    eth += sign * Num(t, "ethAmount") - Num(t, "gasCost");
    usdc -= sign * Num(t, "usdcAmount");
    gas += Num(t, "gasCost");
  }
  const double storedETH = Num(state, "paper_eth_balance");
  const double storedUSDC = Num(state, "paper_usdc_balance");
  if (!Near(storedETH, eth, 1e-9) || !Near(storedUSDC, usdc, 1e-6) ||
      !Near(Num(state, "paper_total_gas_spent"), gas, 1e-9)) {
    out.push_back(fmt::format(
        "wallet {} ETH, {} USDC, gas {}; its initial amounts and trades make {} ETH, {} USDC, "
        "gas {}",
        storedETH, storedUSDC, Num(state, "paper_total_gas_spent"), eth, usdc, gas));
  }
  if (!wallet.empty()) {
    const json::Value* after = json::Find(wallet.back(), "balanceAfter");
    if (after == nullptr || !Near(Num(*after, "eth"), storedETH, 1e-9) ||
        !Near(Num(*after, "usdc"), storedUSDC, 1e-6)) {
      out.push_back("wallet balances differ from its last trade's balanceAfter: " +
                    wallet.back().dump());
    }
  }

  // The grid is what the stored trades left: a trade fills its level and re-arms the neighbour
  // (one up after a buy, one down after a sell); a level trades only while armed.
  std::vector<bool> filled(grid.size(), false);
  std::vector<std::string> txHash(grid.size());
  for (size_t i = 0; i < n; ++i) {
    const double level = Num(s.trades[i], "grid_level");
    if (!(level >= 0 && level < static_cast<double>(grid.size()))) {
      out.push_back(fmt::format("trade {} at level {} outside the grid", i + 1, level));
      continue;
    }
    const auto at = static_cast<size_t>(level);
    if (filled[at]) out.push_back(fmt::format("trade {}: level {} filled twice", i + 1, at));
    filled[at] = true;
    txHash[at] = Text(s.trades[i], "tx_hash");
    const auto opposite = static_cast<long>(at) + (Text(s.trades[i], "side") == "buy" ? 1 : -1);
    if (opposite >= 0 && opposite < static_cast<long>(grid.size())) {
      filled[static_cast<size_t>(opposite)] = false;
    }
  }
  for (size_t i = 0; i < grid.size(); ++i) {
    const json::Value* f = json::Find(grid[i], "filled");
    const bool storedFilled = f != nullptr && f->is_boolean() && f->get<bool>();
    if (storedFilled != filled[i] || (filled[i] && Text(grid[i], "txHash") != txHash[i])) {
      out.push_back(fmt::format("grid level {} stored as {}; the trades leave it {} {}", i,
                                grid[i].dump(), filled[i] ? "filled by" : "armed", txHash[i]));
    }
  }
  return out;
}

// Waits until every connection of the killed service has ended. A statement that was running
// when the client died still completes (and commits, outside a transaction), so only then is the
// stored state the one a restart finds.
Status WaitForVictimConnectionsToEnd() {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    MORVA_TRY(auto rows, QueryRows(fmt::format("SELECT count(*) AS n FROM pg_stat_activity "
                                               "WHERE application_name = '{}'",
                                               kAppName),
                                   "n"));
    if (rows.front()["n"].get<double>() == 0) return Ok();
    if (Clock::now() > deadline) return Fail("the killed service's connections did not end");
    std::this_thread::sleep_for(10ms);
  }
}

// A price path on which every check trades: with the grid around 2000 (levels at 1922, 1961,
// 2040 and 2081), 1955 buys level 1 and re-arms level 2, and 2045 sells level 2 and re-arms
// level 1. The first two prices set the grid's centre.
std::string PingPongScript(int pairs) {
  std::string script = "2000,2000";
  for (int i = 0; i < pairs; ++i) script += ",1955,2045";
  return script;
}

class CrashTest : public testing::PgTest {
 protected:
  void SetUp() override {
    testing::PgTest::SetUp();
    auto slowed = database().Exec(std::string(kFastWrites) + std::string(kSlowWrites));
    ASSERT_TRUE(slowed) << slowed.error().message();
  }
  void TearDown() override { (void)database().Exec(std::string(kFastWrites)); }

  TempDir workdir_;
};

TEST_F(CrashTest, KillNineInsideTradesLeavesAConsistentStateToResumeFrom) {
  const int kills = std::max(1, EnvInt("MORVA_CRASH_KILLS", 5));
  const uint32_t seed = Seed();
  std::mt19937 rng(seed);
  fmt::print("[CRASH] {} kills, seed {} (MORVA_CRASH_SEED={} repeats the kill moments)\n", kills,
             seed, seed);

  auto sim = MarketSim::Start({"--script", PingPongScript(3 * kills + 20)});
  ASSERT_TRUE(sim) << sim.error().message();
  Env env = ServiceEnv(database(), **sim);
  env["PGAPPNAME"] = std::string(kAppName);

  // The kill moment is drawn from a window as long as a whole trade takes (measured on the trades
  // the test lets finish, plus a margin), so most kills land inside a trade's writes and the
  // rest just after its last one.
  std::chrono::milliseconds longestTrade{0};
  int cutShort = 0;  // kills after which an announced trade is missing from the tables
  size_t storedBefore = 0;
  std::optional<Stored> last;

  for (int kill = 1; kill <= kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {} of {} (seed {})", kill, kills, seed));
    auto service = StartService(env, workdir_.path());
    ASSERT_TRUE(service) << service.error().message();
    Process& p = **service;

    // The restart resumes from the state the previous kill left.
    if (last) {
      const json::Value& state = last->active.front();
      const std::string loaded = fmt::sprintf("[PAPER] Loaded from DB: %.6f ETH, %.2f USDC, %d trades",
                                              Num(state, "paper_eth_balance"),
                                              Num(state, "paper_usdc_balance"),
                                              last->trades.size());
      ASSERT_TRUE(p.WaitForLine(Output::kStdout, loaded, kStartTimeout))
          << loaded << "\n" << p.Text(Output::kStdout);
    }

    // The first run lets one trade finish to measure it; later runs cut the first or the second.
    const int target = kill == 1 ? 2 : std::uniform_int_distribution<int>(1, 2)(rng);
    for (int done = 1; done < target; ++done) {
      ASSERT_TRUE(WaitForNth(p, kAnnounced, done, 10s)) << "no trade\n" << p.Text(Output::kStdout);
      const auto start = Clock::now();
      ASSERT_TRUE(WaitForTradeDone(p, done, 10s)) << "trade not done\n" << p.Text(Output::kStdout);
      longestTrade = std::max(
          longestTrade, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
    if (kill == 1) {
      auto own = QueryRows(fmt::format("SELECT count(*) AS n FROM pg_stat_activity "
                                       "WHERE application_name = '{}'",
                                       kAppName),
                           "n");
      ASSERT_TRUE(own) << own.error().message();
      ASSERT_GT(own->front()["n"].get<double>(), 0) << "the service's connections are not named";
    }

    ASSERT_TRUE(WaitForNth(p, kAnnounced, target, 10s)) << "no trade\n" << p.Text(Output::kStdout);
    const auto window = longestTrade * 5 / 4;
    const auto delay =
        std::chrono::milliseconds(std::uniform_int_distribution<long>(0, window.count())(rng));
    std::this_thread::sleep_for(delay);
    p.Signal(SIGKILL);
    auto status = p.Wait(kExitTimeout);
    ASSERT_TRUE(status) << "still running after SIGKILL";
    ASSERT_EQ(status->signal, SIGKILL) << status->ToString();
    ASSERT_TRUE(WaitForVictimConnectionsToEnd());

    auto stored = ReadStored();
    ASSERT_TRUE(stored) << stored.error().message();
    const auto announced = Matching(p.Lines(Output::kStdout), kAnnounced).size();
    const size_t added = stored->trades.size() - std::min(storedBefore, stored->trades.size());
    if (added < announced) ++cutShort;
    const auto wrong = Inconsistencies(*stored);
    fmt::print("[CRASH] kill {}: {} ms after trade {}'s announcement (window {} ms); {} of {} "
               "announced trades stored, {} in all; {}\n",
               kill, delay.count(), target, window.count(), added, announced,
               stored->trades.size(), wrong.empty() ? "consistent" : "INCONSISTENT");
    std::string report;
    for (const auto& w : wrong) report += "\n  " + w;
    ASSERT_TRUE(wrong.empty()) << "the stored state disagrees with itself after kill " << kill
                               << ", " << delay.count() << " ms after trade " << target
                               << "'s announcement:" << report << "\nservice output:\n"
                               << p.Text(Output::kStdout);
    storedBefore = stored->trades.size();
    last = std::move(*stored);
  }
  fmt::print("[CRASH] {} of {} kills cut an announced trade short; the longest trade took {} ms\n",
             cutShort, kills, longestTrade.count());

  // After the last kill the service still resumes and trades on from where it stopped.
  auto service = StartService(env, workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForTradeDone(p, 1, 15s)) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  auto status = Terminate(p);
  ASSERT_TRUE(status && status->code == 0) << (status ? status->ToString() : "still running");
  auto stored = ReadStored();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_GT(stored->trades.size(), storedBefore);
  for (const auto& w : Inconsistencies(*stored)) ADD_FAILURE() << "after the last restart: " << w;
}

}  // namespace
}  // namespace morva::e2e
