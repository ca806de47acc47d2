#include "internal/db/loop_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/postgres.h"

namespace morva::db {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// One event-loop thread with the pool attached, as a server's I/O thread has it. With a pool
// that flushes when idle, the thread calls FlushQueued whenever its loop has run dry.
class LoopThread {
 public:
  explicit LoopThread(LoopPool& pool) : pool_(pool), work_(net::make_work_guard(loop_)) {
    thread_ = std::thread([this] {
      pool_.Attach(loop_);
      if (!pool_.config().flush_when_idle) {
        loop_.run();
        return;
      }
      while (!loop_.stopped()) {
        loop_.poll();
        pool_.FlushQueued();
        if (loop_.run_one() == 0) break;
      }
    });
  }
  ~LoopThread() {
    Run([this] { pool_.Detach(loop_); });
    work_.reset();
    thread_.join();
  }
  // Runs `fn` on the loop thread and waits for it.
  template <class Fn>
  void Run(Fn fn) {
    std::promise<void> ran;
    net::post(loop_, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

 private:
  LoopPool& pool_;
  net::io_context loop_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

// A query whose outcome a test thread waits for.
class Query final : public QueryCompletion {
 public:
  Query(std::string sql, Params params = {}) : sql_(std::move(sql)), params_(std::move(params)) {}
  void Complete(Result<Rows> rows) override { outcome_.set_value(std::move(rows)); }
  std::string_view Sql() const override { return sql_; }
  const Params& Parameters() const override { return params_; }
  // The outcome, or a failure when none came within `within`.
  Result<Rows> Wait(std::chrono::milliseconds within = 5s) {
    if (future_.wait_for(within) != std::future_status::ready) return Fail("no outcome");
    return future_.get();
  }

 private:
  std::string sql_;
  Params params_;
  std::promise<Result<Rows>> outcome_;
  std::future<Result<Rows>> future_ = outcome_.get_future();
};

int64_t FirstInt(Result<Rows> rows) {
  auto row = FirstRowOf(std::move(rows));
  if (!row) return -1;
  return row->Int(0).value_or(-1);
}

class LoopPoolTest : public morva::testing::PgTest {
 protected:
  LoopPoolConfig Config(int conns = 2) {
    auto parsed = ParsePoolConfig(database().DSN());
    EXPECT_TRUE(parsed);
    return LoopPoolConfig{parsed ? parsed->conninfo : "", conns};
  }
  int64_t ServerCount(const std::string& sql) {
    auto row = pool()->QueryRow(Context::Background(), sql);
    return row ? row->Int(0).value_or(-1) : -1;
  }
};

class LoopPoolFlushTest : public LoopPoolTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Flush, LoopPoolFlushTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhenIdle" : "Posted"; });

// Rounds of one batch each in which every third query fails as the server binds its value and
// one fails as the server parses it: every other query gets its answer, every failing one its
// own error, and the server keeps one prepared statement per text, whatever failed.
TEST_P(LoopPoolFlushTest, AFailedQueryFailsNoOtherOfItsBatchAndLeavesNoStatementBehind) {
  LoopPoolConfig config = Config(1);
  config.flush_when_idle = GetParam();
  LoopPool pool(config);
  LoopThread loop(pool);
  const std::string bad_date = "SELECT $1::date";
  const std::string bad_text = "SELECT no_such_column";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Query>> queries;
    for (int i = 0; i < 30; ++i) {
      if (i == 13) {
        queries.push_back(std::make_unique<Query>(bad_text));
      } else if (i % 3 == 1) {
        queries.push_back(std::make_unique<Query>(bad_date, Params{Param::Text("2024-13-45")}));
      } else {
        queries.push_back(std::make_unique<Query>("SELECT $1::int * 2", Params{Param::Int(i)}));
      }
    }
    loop.Run([&] {
      for (auto& q : queries) EXPECT_TRUE(pool.Submit(Context::Background(), *q));
    });
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE(i);
      auto rows = queries[i]->Wait();
      if (i == 13) {
        ASSERT_FALSE(rows);
        EXPECT_THAT(rows.error().message(), ::testing::HasSubstr("SQLSTATE 42703"));
      } else if (i % 3 == 1) {
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message(),
                  "ERROR: date/time field value out of range: \"2024-13-45\" (SQLSTATE 22008)");
      } else {
        EXPECT_EQ(FirstInt(std::move(rows)), i * 2);
      }
    }
  }
  Query prepared("SELECT statement, COUNT(*) FROM pg_prepared_statements GROUP BY statement");
  loop.Run([&] { pool.Submit(Context::Background(), prepared); });
  auto rows = prepared.Wait();
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, int64_t> counts;
  while (rows->Next()) counts[rows->row().Text(0).value_or("")] = rows->row().Int(1).value_or(-1);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{bad_date, 1},
                                                    {"SELECT $1::int * 2", 1},
                                                    {prepared.Sql().data(), 1}}));
  // The session runs in UTC, as the row readers expect.
  Query zone("SELECT current_setting('TimeZone')");
  loop.Run([&] { pool.Submit(Context::Background(), zone); });
  auto row = FirstRowOf(zone.Wait());
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Text(0).value_or(""), "UTC");
}

TEST_F(LoopPoolTest, AnEndedContextAnswersAtOnceAndALongStatementIsStoppedOnTheServer) {
  LoopPool pool(Config(1));
  LoopThread loop(pool);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Query slow("SELECT pg_sleep(30)");
  Query behind("SELECT 7");
  loop.Run([&] {
    pool.Submit(ctx, slow);
    pool.Submit(Context::Background(), behind);
  });
  const std::string sleeping =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
      "AND state = 'active'";
  auto until = Clock::now() + 5s;
  while (ServerCount(sleeping) != 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ServerCount(sleeping), 1);
  auto started = Clock::now();
  cancel();
  auto rows = slow.Wait(100ms);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(kCanceled)) << rows.error().message();
  // The query queued behind it on the same connection is answered elsewhere, and the server
  // stops the statement.
  EXPECT_EQ(FirstInt(behind.Wait(3s)), 7);
  until = Clock::now() + 5s;
  while (ServerCount(sleeping) != 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ServerCount(sleeping), 0);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(pool.GetStats().connected, 1);
}

// Callers that give up on short reads, one after another: their statements run to their end
// with the answers dropped, so nothing stops the statement sent after them (which counts its
// runs) and the connection stays the same.
TEST_F(LoopPoolTest, AnAbandonedShortReadNeverStopsTheStatementBehindIt) {
  ASSERT_TRUE(pool()->Exec(Context::Background(), "CREATE SEQUENCE IF NOT EXISTS loop_runs"));
  LoopPool pool(Config(1));
  LoopThread loop(pool);
  int64_t backend = -1;
  int64_t last_run = -1;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Query given_up(i % 2 == 0 ? "SELECT 1" : "SELECT pg_sleep(0.01)");
    Query behind("SELECT nextval('loop_runs'), pg_sleep(0.05), pg_backend_pid()");
    loop.Run([&] {
      pool.Submit(ctx, given_up);
      pool.Submit(Context::Background(), behind);
    });
    // Sent by now; its caller goes.
    loop.Run([&] { cancel(); });
    ASSERT_FALSE(given_up.Wait());
    auto row = FirstRowOf(behind.Wait());
    ASSERT_TRUE(row) << row.error().message();
    int64_t run = row->Int(0).value_or(-1);
    if (last_run > 0) {
      EXPECT_EQ(run, last_run + 1) << "the statement ran again";
    }
    last_run = run;
    if (backend < 0) backend = row->Int(2).value_or(-1);
    EXPECT_EQ(row->Int(2).value_or(-2), backend);
  }
}

TEST_F(LoopPoolTest, ConnectionsTheServerEndsAreReplacedOnTheNextQuery) {
  LoopPool pool(Config(2));
  LoopThread loop(pool);
  Query first("SELECT pg_backend_pid()");
  loop.Run([&] { pool.Submit(Context::Background(), first); });
  int64_t pid = FirstInt(first.Wait());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(ServerCount("SELECT COUNT(*) FROM (SELECT pg_terminate_backend(" +
                        std::to_string(pid) + ")) t"),
            1);
  // Whether or not the loop has noticed yet, a query after the end gets a connection that
  // works: at worst one query fails with the transport error.
  int64_t again = -1;
  for (int attempt = 0; attempt < 2 && again <= 0; ++attempt) {
    Query q("SELECT pg_backend_pid()");
    loop.Run([&] { pool.Submit(Context::Background(), q); });
    again = FirstInt(q.Wait());
  }
  EXPECT_GT(again, 0);
  EXPECT_NE(again, pid);
  // The ended connection no longer counts; its replacement does.
  EXPECT_EQ(pool.GetStats().connected, 1);
}

TEST_F(LoopPoolTest, AShareThatDoesNotDivideEvenlyIsUsedWholeAndNeverExceeded) {
  // Three connections for two threads: the first thread to attach may open two, the other one.
  LoopPoolConfig config = Config(1);
  config.extra_conns = 1;
  LoopPool pool(config);
  const std::string sql = "SELECT pg_sleep(0.2), 42 AS share";
  std::vector<std::unique_ptr<Query>> queries;
  for (int i = 0; i < 8; ++i) queries.push_back(std::make_unique<Query>(sql));
  {
    LoopThread first(pool);
    first.Run([] {});  // attached before the second thread
    LoopThread second(pool);
    // Busy connections make each thread open what it may.
    first.Run([&] {
      for (int i = 0; i < 4; ++i) pool.Submit(Context::Background(), *queries[i]);
    });
    second.Run([&] {
      for (int i = 4; i < 8; ++i) pool.Submit(Context::Background(), *queries[i]);
    });
    for (auto& q : queries) ASSERT_TRUE(q->Wait()) << "a query failed";
    // Every connection that ran the statement, idle again by now.
    EXPECT_EQ(ServerCount("SELECT COUNT(*) FROM pg_stat_activity WHERE query = '" + sql + "'"), 3);
    EXPECT_EQ(pool.GetStats().connected, 3);
  }
  // Detached threads have closed theirs.
  EXPECT_EQ(pool.GetStats().connected, 0);
}

TEST_F(LoopPoolTest, AThreadWithoutConnectionsAndAnUnreachableServerFailWithTheReason) {
  LoopPool pool(Config(1));
  Query elsewhere("SELECT 1");
  EXPECT_FALSE(pool.Submit(Context::Background(), elsewhere));
  auto rows = elsewhere.Wait(0ms);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "no database connections on this thread");

  LoopPool unreachable(LoopPoolConfig{"host=127.0.0.1 port=1 connect_timeout=2", 1});
  LoopThread loop(unreachable);
  Query q("SELECT 1");
  loop.Run([&] { unreachable.Submit(Context::Background(), q); });
  rows = q.Wait();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message(), ::testing::StartsWith("connect to 127.0.0.1:1: "));
  EXPECT_EQ(unreachable.GetStats().connected, 0);
}

}  // namespace
}  // namespace morva::db
