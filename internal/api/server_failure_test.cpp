/*
 * Puts the API server in front of things that go wrong and checks what the client and the log each
 * get. The first test gives it stores whose reads fail at once; the others use a real PostgreSQL
 * that is stopped under the server, a table lock that keeps a read waiting, or a port that is
 * already bound. logs_ holds what the process printed meanwhile. The tests with a lock wait until
 * the database reports the read as waiting, and only then disconnect or shut down.
 */
#include "internal/api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/api_test_fixture.h"
#include "internal/testing/raw_http_client.h"
#include "internal/testing/postgres.h"
#include "internal/testing/wait.h"

namespace morva::api {
namespace {

using namespace std::chrono_literals;
using testclient::HttpResult;
using testclient::RawClient;
using morva::testing::QueryInt;
using morva::testing::WaitUntil;

// Converts to whichever db::Read<T> the calling override returns, as a read that has already
// failed, so one braced message serves reads of different result types. The pointer is not copied,
// which is enough for the string literals passed here.
struct Failed {
  const char* message;
  template <class T>
  operator db::Read<T>() const {
    return db::Read<T>::Failed(Error(message));
  }
};
// The overrides ignore their arguments and do not use the base's state, which is built from
// nullptr. The routes for today and for a given day are both expected to fail with the
// GetByDayAsync message.
class FailingPrices : public repository::PriceRepo {
 public:
  FailingPrices() : PriceRepo(nullptr) {}
  db::Read<std::vector<models::PricePoint>> GetByDayAsync(const Context&,
                                                   std::string_view) const override {
    return Failed{"prices by day down"};
  }
  db::Read<std::vector<std::string>> GetAvailableDaysAsync(const Context&) const override {
    return Failed{"days down"};
  }
  db::Read<std::optional<models::PricePoint>> GetLatestAsync(const Context&) const override {
    return Failed{"latest price down"};
  }
};
class FailingTrades : public repository::TradeRepo {
 public:
  FailingTrades() : TradeRepo(nullptr) {}
  db::Read<std::vector<models::Trade>> GetByDayAsync(const Context&, std::string_view) const override {
    return Failed{"trades by day down"};
  }
  db::Read<std::vector<models::Trade>> GetAllAsync(const Context&, int64_t) const override {
    return Failed{"all trades down"};
  }
  db::Read<models::TradeStats> GetStatsAsync(const Context&) const override {
    return Failed{"stats down"};
  }
};
class FailingSR : public repository::SRRepo {
 public:
  FailingSR() : SRRepo(nullptr) {}
  db::Read<std::optional<models::SupportResistance>> GetLatestAsync(const Context&) const override {
    return Failed{"latest sr down"};
  }
  db::Read<std::vector<models::SupportResistance>> GetHistoryAsync(const Context&,
                                                            int64_t) const override {
    return Failed{"history down"};
  }
};
// All three reads fail with the same message, so the grid and wallet cases below expect it
// whichever read a handler awaits.
class FailingGrid : public repository::GridStateRepo {
 public:
  FailingGrid() : GridStateRepo(nullptr) {}
  db::Read<std::optional<models::GridState>> GetActiveAsync(const Context&) const override {
    return Failed{"grid down"};
  }
  db::Read<std::optional<models::PaperWallet>> GetPaperWalletAsync(
      const Context&) const override {
    return Failed{"grid down"};
  }
  db::Read<std::optional<WalletSummary>> GetWalletSummaryAsync(const Context&) const override {
    return Failed{"grid down"};
  }
};

class FailingTxs : public repository::ChainTxRepo {
 public:
  FailingTxs() : ChainTxRepo(nullptr) {}
  db::Read<std::vector<models::ChainTx>> RecentAsync(const Context&, int64_t,
                                                     std::optional<int64_t>) const override {
    return Failed{"transactions down"};
  }
};

TEST_F(ApiTest, EveryStoreFailureLogsItsLineAndAnswers500WithTheMessage) {
  Stores failing{std::make_shared<FailingPrices>(), std::make_shared<FailingTrades>(),
                 std::make_shared<FailingSR>(), std::make_shared<FailingGrid>(),
                 std::make_shared<FailingTxs>()};
  // The pool and the loop connections are real, so each 500 comes from the store and not from a
  // missing connection; port 0 lets the system choose a free one.
  Run(std::make_unique<Server>(pool(), NewLoopPool(*pool(), {}), 0, failing, HttpServerOptions{}));
  struct Case {
    std::string target;
    std::string line;
    std::string error;
  };
  // Each expected line is the handler's own text, then ": " and the store's message; the body
  // carries the message alone. The price reads fail here too, yet the wallet history cases expect
  // the wallet's line, so the wallet's failure must be the one reported.
  const Case cases[] = {
      {"/v1/prices/today", "Error fetching today's prices: prices by day down",
       "prices by day down"},
      {"/v1/prices/day/2024-01-15", "Error fetching prices for 2024-01-15: prices by day down",
       "prices by day down"},
      {"/v1/prices/days", "Error fetching available days: days down", "days down"},
      {"/v1/prices/latest", "Error fetching latest price: latest price down",
       "latest price down"},
      {"/v1/trades/today", "Error fetching today's trades: trades by day down",
       "trades by day down"},
      {"/v1/trades/day/2024-01-15", "Error fetching trades for 2024-01-15: trades by day down",
       "trades by day down"},
      {"/v1/trades/all", "Error fetching all trades: all trades down", "all trades down"},
      {"/v1/trades/stats", "Error fetching trade stats: stats down", "stats down"},
      {"/v1/grid/current", "Error fetching grid state: grid down", "grid down"},
      {"/v1/support-resistance/latest", "Error fetching latest S/R: latest sr down",
       "latest sr down"},
      {"/v1/support-resistance/history", "Error fetching S/R history: history down",
       "history down"},
      {"/v1/wallet", "Error fetching paper wallet: grid down", "grid down"},
      {"/v1/wallet/history", "Error fetching paper wallet: grid down", "grid down"},
      {"/v1/wallet/history/day/2024-01-15", "Error fetching paper wallet: grid down",
       "grid down"},
      {"/v1/transactions", "Error fetching transactions: transactions down",
       "transactions down"},
  };
  logs_.Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Cleared per request, as the comparison below is with the whole output: a second line, or one
    // left from the previous case, would fail it.
    logs_.Clear();
    HttpResult res = Get(c.target);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    EXPECT_EQ(res.headers.Get("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(logs_.Out(), c.line + "\n");
  }
}

TEST_F(ApiTest, HealthStaysOkWhenTheDatabaseIsDownAndReadsSayItIsUnavailable) {
  // A cluster of its own, because stopping one that other tests use would fail them.
  auto cluster = morva::testing::PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto dsn = (*cluster)->CreateDatabase("api_health");
  ASSERT_TRUE(dsn) << dsn.error().message();
  auto config = db::ParsePoolConfig(*dsn);
  ASSERT_TRUE(config) << config.error().message();
  auto own_pool = db::Pool::Open(Context::Background(), *config);
  ASSERT_TRUE(own_pool) << own_pool.error().message();
  Run(ServerOver(*own_pool, 0));

  // {"status":"ok","timestamp":"<UTC, whole seconds>","services":{"database":"<state>"}}
  auto database_state = [&]() -> std::string {
    HttpResult res = Get("/health");
    EXPECT_EQ(res.status, 200);
    const std::string head = "{\"status\":\"ok\",\"timestamp\":\"";
    const std::string middle = "\",\"services\":{\"database\":\"";
    const std::string tail = "\"}}\n";
    size_t mid = res.body.find(middle);
    // A timestamp in whole seconds such as 2024-01-15T14:03:07Z is 20 characters, so the services
    // part must begin exactly 20 after the head. If it is not found, mid is npos, the check fails
    // and the lambda returns an empty string before any offset is used.
    bool shaped = res.body.starts_with(head) && mid == head.size() + 20 &&
                  res.body.ends_with(tail);
    EXPECT_TRUE(shaped) << res.body;
    if (!shaped) return "";
    std::string ts = res.body.substr(head.size(), 20);
    auto parsed = ParseRFC3339(ts);
    EXPECT_TRUE(parsed && ts.back() == 'Z' && parsed->RFC3339() == ts) << ts;
    size_t from = mid + middle.size();
    return res.body.substr(from, res.body.size() - tail.size() - from);
  };
  EXPECT_EQ(database_state(), "connected");
  ASSERT_TRUE((*cluster)->Stop());
  EXPECT_EQ(database_state(), "disconnected");
  EXPECT_EQ(logs_.Out().find("Error"), std::string::npos) << logs_.Out();
  // A read fails at the connection: the client is told only that, the log line has the detail
  // (where the database was, what libpq said).
  HttpResult latest = Get("/v1/prices/latest");
  EXPECT_EQ(latest.status, 500);
  EXPECT_EQ(latest.body, "{\"error\":\"database unavailable\"}\n");
  EXPECT_THAT(logs_.Out(), ::testing::HasSubstr("\nError fetching latest price: connect to 127.0.0.1:"));
  // writeStoreFailure replaces the message for the client only, so the generic text must not turn
  // up in the log.
  EXPECT_THAT(logs_.Out(), ::testing::Not(::testing::HasSubstr("database unavailable")));
  ASSERT_TRUE((*cluster)->Restart());
  EXPECT_EQ(database_state(), "connected");
  // Stopped first, so that the server no longer serves requests when its pool is closed.
  StopServer();
  (*own_pool)->Close();
}

// Holds an exclusive lock on trade_history so that reading it blocks in the database.
class TableLock {
 public:
  explicit TableLock(db::Pool& pool) {
    auto tx = pool.Begin(Context::Background());
    // EXPECT rather than ASSERT, since a constructor cannot use the return that ASSERT makes.
    // After a failed Begin, tx_ stays empty and the destructor has nothing to roll back.
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return;
    tx_.emplace(std::move(*tx));
    // Even a plain SELECT needs a lock that conflicts with this mode, so it waits until the
    // transaction ends.
    auto st = tx_->Exec(Context::Background(), "LOCK TABLE trade_history IN ACCESS EXCLUSIVE MODE");
    EXPECT_TRUE(st) << st.error().message();
  }
  ~TableLock() {
    if (tx_) (void)tx_->Rollback(Context::Background());
  }

 private:
  std::optional<db::Tx> tx_;
};

// Reads of this process's database only: test processes that share a server run these tests at
// the same time, and another's waiting read must not pass for this one's.
constexpr const char* kWaitingReads =
    "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
    "AND query LIKE '%FROM trade_history%' AND datname = current_database()";

// Polls `pred` until it holds or `within` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 5s) {
  return WaitUntil(pred, within, 20ms);
}

TEST_F(ApiTest, ClientThatDisconnectsCancelsItsDatabaseQuery) {
  TableLock lock(*pool());
  RawClient client(port_);
  ASSERT_TRUE(client.Get("/v1/trades/all"));
  // Waits for the read to block on the lock first: closing earlier could end the request before it
  // had a query to cancel, and the count of 0 below would prove nothing.
  ASSERT_TRUE(Eventually([&] { return QueryInt(kWaitingReads) == 1; }));
  client.Close();
  // The query is gone from the server while the lock is still held.
  EXPECT_TRUE(Eventually([&] { return QueryInt(kWaitingReads) == 0; }, 3s));
  EXPECT_TRUE(Eventually(
      [&] { return logs_.Out().find("Error fetching all trades: ") != std::string::npos; }));
}

TEST_F(ApiTest, ShutdownReturnsTheDeadlineErrorWhileARequestIsStillRunning) {
  TableLock lock(*pool());
  RawClient client(port_);
  ASSERT_TRUE(client.Get("/v1/trades/all"));
  ASSERT_TRUE(Eventually([&] { return QueryInt(kWaitingReads) == 1; }));
  // The lock is held until the test ends, so the request cannot finish within 300 ms and Shutdown
  // has to give up at its deadline.
  Status st = Shutdown(300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  // serve_result_ is read only after the serving thread has ended. Serve reports the normal
  // kServerClosed even though Shutdown itself ran out of time.
  serve_thread_.join();
  EXPECT_TRUE(serve_result_.error().Is(kServerClosed));
  // Given up on, the request stops holding a database connection.
  EXPECT_TRUE(Eventually([&] { return QueryInt(kWaitingReads) == 0; }, 3s));
}

TEST_F(ApiTest, StartPrintsItsLinesThenReportsThatThePortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);

  logs_.Clear();
  auto server = ServerOver(pool(), taken);
  Status st = server->Start();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kServerClosed));
  EXPECT_EQ(st.error().message(),
            "listen tcp :" + std::to_string(taken) + ": bind: address already in use");
  std::string addr_text = ":" + std::to_string(taken);
  // Announce prints before the bind is tried, while Port() is still 0, so the lines name the
  // configured port.
  EXPECT_EQ(logs_.Out(), "[API] REST API server started on http://localhost" + addr_text +
                             "\n[API] Health check: http://localhost" + addr_text + "/health\n");
}

}  // namespace
}  // namespace morva::api
