// The service on a two-node Patroni cluster with synchronous replication: the primary's whole node
// is killed while the service trades; Patroni promotes the standby, the service's connections find
// it by themselves (both hosts in DB_HOST, read-write sessions only), the service takes the lead
// again there and trades on, and every trade committed before the kill is on the new primary.
// The cluster is secured as the example in deploy/patroni is: the service connects with
// DB_SSLMODE=verify-full. The failover times are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/db/pool.h"
#include "internal/platform/context.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/patroni_cluster.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "morva";

// Every price check trades: with the grid around 2000, 1955 buys a level and 2045 sells one. Long
// enough to trade for minutes, so the service still has prices to trade on after the failover.
std::string PingPong(int pairs) {
  std::string script = "2000,2000";
  for (int i = 0; i < pairs; ++i) script += ",1955,2045";
  return script;
}

// The stored trades on `node`, one line each ("id side price quantity level"), oldest first.
Result<std::vector<std::string>> Trades(const PatroniCluster& cluster, int node) {
  MORVA_TRY(auto config, db::ParsePoolConfig(cluster.DSN(node, kDatabase) + " connect_timeout=2"));
  config.min_conns = 0;
  MORVA_TRY(auto pool, db::Pool::Open(Context::Background(), std::move(config)));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto rows = pool->Query(ctx,
                          "SELECT id, side, price, quantity, coalesce(grid_level, -1), "
                          "extract(epoch FROM created_at) FROM trade_history ORDER BY id");
  cancel();
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    const db::Row& row = rows->row();
    std::string line;
    for (int i = 0; i < row.Columns(); ++i) {
      MORVA_TRY(std::string text, row.Text(i));
      line += (i == 0 ? "" : " ") + text;
    }
    out.push_back(line);
  }
  pool->Close();
  return out;
}

// The trade's creation time (seconds since the epoch), the line's last field.
double CreatedAt(const std::string& trade) {
  return std::stod(trade.substr(trade.rfind(' ') + 1));
}

// A trade without its creation time, to compare the same row on two nodes.
std::string Fields(const std::string& trade) { return trade.substr(0, trade.rfind(' ')); }

// The trade's side, the line's second field.
std::string Side(const std::string& trade) {
  const size_t from = trade.find(' ') + 1;
  return trade.substr(from, trade.find(' ', from) - from);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PatroniTest, ServiceTradesOnAfterThePrimaryIsKilledAndKeepsEveryCommittedTrade) {
  const auto started = Clock::now();
  auto cluster = PatroniCluster::Start(60s);
  ASSERT_TRUE(cluster) << cluster.error().message();
  PatroniCluster& c = **cluster;
  const int primary = c.Primary();
  ASSERT_GE(primary, 0) << c.LogTail(0) << c.LogTail(1);
  const int standby = 1 - primary;
  fmt::print("[PATRONI] cluster up in {:.1f}s: primary on port {}, synchronous standby on {}\n",
             Seconds(Clock::now() - started), c.Port(primary), c.Port(standby));
  auto created = c.CreateDatabase(kDatabase);
  ASSERT_TRUE(created) << created.error().message();

  // The REST API takes no change without its password, and PostgreSQL no connection in clear.
  EXPECT_EQ(c.RestStatus(primary, "POST", "/reload", false), 401);
  EXPECT_EQ(c.RestStatus(primary, "POST", "/reload", true), 202);
  {
    auto config = db::ParsePoolConfig(
        fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname=postgres "
                    "sslmode=disable connect_timeout=2",
                    c.Port(primary), c.Password()));
    ASSERT_TRUE(config) << config.error().message();
    config->min_conns = 0;
    auto clear = db::Pool::Open(Context::Background(), *config);
    auto refused = clear ? (*clear)->QueryRow(Context::Background(), "SELECT 1")
                         : Result<db::Row>(Fail(clear.error()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("no encryption"), std::string::npos)
        << refused.error().message();
  }

  auto sim = MarketSim::Start({"--script", PingPong(150)});
  ASSERT_TRUE(sim) << sim.error().message();
  TempDir workdir;
  // Both nodes, in an order that puts the standby first: the service must skip it.
  Env env = ServiceEnv(DbSettings{.host = "127.0.0.1,127.0.0.1",
                                  .port = fmt::format("{},{}", c.Port(standby), c.Port(primary)),
                                  .name = kDatabase,
                                  .user = "postgres",
                                  .password = c.Password()},
                       **sim);
  // Over TLS only, each server's certificate checked against the cluster's CA and its address.
  env["DB_SSLMODE"] = "verify-full";
  env["PGSSLROOTCERT"] = c.CAFile();
  // The test reads nothing from the API: a port of its own keeps it clear of any other.
  auto apiPort = ClosedLoopbackPort();
  ASSERT_TRUE(apiPort) << apiPort.error().message();
  env["API_PORT"] = std::to_string(*apiPort);
  auto service = StartService(env, workdir.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForStatus(p, "| Trades: 3", kTradeTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  // What the primary has committed is, by synchronous replication, on the standby too.
  auto before = Trades(c, primary);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_GE(before->size(), 3u);
  const double killedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto kill = Clock::now();
  auto killed = c.Kill(primary);
  ASSERT_TRUE(killed) << killed.error().message();

  auto writable = c.WaitWritable(standby, 40s);
  ASSERT_TRUE(writable) << writable.error().message();
  const auto promoted = Clock::now();

  // The service trades on against the new primary: rows created after the kill. The first one
  // gives the failover time as the service sees it; a second shows it goes on.
  std::vector<std::string> after;
  std::optional<Clock::time_point> tradedAt;
  int tradesSinceKill = 0;
  const auto deadline = Clock::now() + 40s;
  while (tradesSinceKill < 2 && Clock::now() < deadline) {
    auto trades = Trades(c, standby);
    ASSERT_TRUE(trades) << trades.error().message();
    after = *trades;
    tradesSinceKill = static_cast<int>(std::count_if(
        after.begin(), after.end(), [&](const std::string& t) { return CreatedAt(t) > killedAt; }));
    if (tradesSinceKill > 0 && !tradedAt) tradedAt = Clock::now();
    if (tradesSinceKill < 2) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(tradesSinceKill, 2) << "the service did not trade on after the failover\n"
                                << p.Text(Output::kStdout) << p.Text(Output::kStderr);

  for (const auto& trade : *before) {
    const bool kept = std::any_of(after.begin(), after.end(), [&](const std::string& t) {
      return Fields(t) == Fields(trade);
    });
    EXPECT_TRUE(kept) << "committed before the kill, missing after the failover: " << trade;
  }
  // On this path a buy and a sale take turns: two of a side in a row would be a trade doubled,
  // or one the service went on from without its row (a state not reloaded from the new primary).
  std::string all;
  for (const auto& trade : after) all += trade + "\n";
  for (size_t i = 1; i < after.size(); ++i) {
    EXPECT_NE(Side(after[i]), Side(after[i - 1])) << "trades " << i << " and " << i + 1 << ":\n"
                                                  << all;
  }
  const auto leaderLines = Matching(p.Lines(Output::kStdout), "[LEADER]");
  EXPECT_GE(leaderLines.size(), 2u) << "expected the lead taken at start and again after the "
                                       "failover\n"
                                    << p.Text(Output::kStdout);

  auto stopped = Terminate(p);
  ASSERT_TRUE(stopped) << "the service did not stop";
  EXPECT_EQ(stopped->code, 0) << stopped->ToString() << "\n" << p.Text(Output::kStderr);

  for (const auto& line : leaderLines) fmt::print("[PATRONI] service: {}\n", line);
  fmt::print("[PATRONI] failover: kill -9 of the primary's node to the new primary taking writes "
             "{:.2f}s, to the service's next stored trade {:.2f}s; {} trades before, {} after\n",
             Seconds(promoted - kill), Seconds(*tradedAt - kill), before->size(), after.size());
  fmt::print("[PATRONI] trades on the new primary (id side price quantity level created):\n{}",
             all);
}

}  // namespace
}  // namespace morva::e2e
