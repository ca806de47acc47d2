/*
 * Runs the pool against a real PostgreSQL server: typed reads and parameters first, then contexts,
 * dead connections, transactions, stale prepared statements, closing and a server restart. Tests
 * that need certain limits or lose connections open a pool of their own, and many use the
 * fixture's shared pool() to look at the same database from outside. Several expect price_history
 * to hold only their own rows, with ids from 1, so each must start on an empty table with its id
 * sequence reset. A limit of one connection is the recurring tool: it forces consecutive calls
 * onto the same backend and makes a lost slot show up as a blocked call.
 */
#include "internal/db/pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "internal/testing/postgres.h"

namespace morva::db {
namespace {

using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

class PoolTest : public morva::testing::PgTest {
 protected:
  // A pool of its own on the test database, with the given limits.
  std::shared_ptr<Pool> OwnPool(int max_conns, int min_conns = 0,
                                std::chrono::seconds lifetime = std::chrono::seconds(300)) {
    auto config = ParsePoolConfig(database().DSN());
    EXPECT_TRUE(config);
    config->max_conns = max_conns;
    // With the default of 0 here, in place of the 2 in PoolConfig, no connection is asked for
    // ahead of need.
    config->min_conns = min_conns;
    config->max_conn_lifetime = lifetime;
    auto p = Pool::Open(Bg(), *config);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }

  // Identifies the connection behind a call: equal pids from two calls mean the same backend
  // served both. A failed read gives -1, which is no valid pid.
  int64_t BackendPid(Pool& p) {
    auto row = p.QueryRow(Bg(), "SELECT pg_backend_pid()");
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->Int(0).value_or(-1) : -1;
  }

  // Waits until no backend runs a statement containing `text` (other than this query).
  bool WaitStatementGone(const std::string& text, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // The text is used as a LIKE pattern, so % and _ in it act as wildcards. The pid condition
      // leaves out the backend running this very query.
      auto row = pool()->QueryRow(
          Bg(),
          "SELECT count(*) FROM pg_stat_activity WHERE query LIKE $1 AND state = 'active' "
          "AND pid <> pg_backend_pid()",
          {Param::Text("%" + text + "%")});
      // A failed or unreadable count becomes "not gone yet" and is polled again, so only a real
      // zero ends the wait early.
      if (row && row->Int(0).value_or(-1) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(PoolTest, SingleRowReadOfNothingIsNoRows) {
  // The statement itself succeeds with zero rows; the single-row call must turn that into kNoRows
  // instead of handing back a row that cannot be read.
  auto row = pool()->QueryRow(Bg(), "SELECT id FROM price_history WHERE id = $1", {Param::Int(1)});
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(kNoRows));
  EXPECT_EQ(row.error().message(), "no rows in result set");
}

TEST_F(PoolTest, ReadsNullsIntoOptionalsAndRefusesThemElsewhere) {
  auto row = pool()->QueryRow(Bg(),
                              "SELECT NULL::bigint, NULL::float8, NULL::text, NULL::timestamptz, "
                              "NULL::boolean, NULL::date");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->OptInt(0).value(), std::nullopt);
  EXPECT_EQ(row->OptFloat(1).value(), std::nullopt);
  EXPECT_EQ(row->OptText(2).value(), std::nullopt);
  EXPECT_FALSE(row->OptTimestamp(3).value().has_value());
  for (int col = 0; col < 6; ++col) EXPECT_TRUE(row->IsNull(col));

  struct Case {
    const char* what;
    Status status;
  };
  // Drops the value and keeps the outcome, so that readers with different result types fit into
  // one table of cases.
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  const Case cases[] = {
      {"int", status(row->Int(0))},          {"float", status(row->Float(1))},
      {"text", status(row->Text(2))},        {"timestamp", status(row->Timestamp(3))},
      {"bool", status(row->Bool(4))},        {"date", status(row->Date(5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status);
    EXPECT_NE(c.status.error().message().find("cannot read NULL"), std::string::npos)
        << c.status.error().message();
  }
  // The row has columns 0 to 5, so 6 is the first position past the end.
  auto out_of_range = row->Int(6);
  ASSERT_FALSE(out_of_range);
  EXPECT_NE(out_of_range.error().message().find("out of range"), std::string::npos);
}

TEST_F(PoolTest, ReadsValuesOfEachKindAndRefusesTheWrongKind) {
  auto row = pool()->QueryRow(
      Bg(),
      "SELECT 42::bigint, 1.5::float8, 'héllo'::text, '2024-01-15 16:03:07.25+02'::timestamptz, "
      "true, '2024-01-15'::date, 'x'::text");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Int(0).value(), 42);
  EXPECT_EQ(row->Float(1).value(), 1.5);
  EXPECT_EQ(row->Text(2).value(), "héllo");
  Time t = row->Timestamp(3).value();
  // The offset is taken off: 16:03:07.25 at +02 is 14:03:07.25 in UTC.
  EXPECT_EQ(t.RFC3339Nano(), "2024-01-15T14:03:07.25Z");  // the session runs in UTC
  EXPECT_TRUE(row->Bool(4).value());
  EXPECT_EQ(row->Date(5).value(), "2024-01-15");
  // Without an alias the server names a cast column after the type, and its internal name for
  // bigint is int8.
  EXPECT_EQ(row->ColumnName(0), "int8");
  // Column 6 holds the text x, a valid string but no number, time or boolean. The error has to
  // quote the offending cell.
  auto wrong = row->Int(6);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("cannot read \"x\" as int64"), std::string::npos)
      << wrong.error().message();
  EXPECT_FALSE(row->Float(6));
  EXPECT_FALSE(row->Bool(6));
  EXPECT_FALSE(row->Timestamp(6));
}

TEST_F(PoolTest, ParametersRoundTripExactly) {
  // Compared with exact equality below, so each value must survive the trip through text bit for
  // bit: 0.1 + 0.2 needs 17 digits (0.30000000000000004), 5e-324 is the smallest positive double,
  // and infinity has no digits at all.
  const double doubles[] = {0.1 + 0.2, 1e-300, -123456.789012345, 5e-324,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    SCOPED_TRACE(d);
    auto row = pool()->QueryRow(Bg(), "SELECT $1::float8", {Param::Float(d)});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Float(0).value(), d);
  }
  // Kept out of the loop because NaN is unequal to itself and would fail the equality check even
  // when read correctly.
  auto nan = pool()->QueryRow(Bg(), "SELECT $1::float8", {Param::Float(std::nan(""))});
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->Float(0).value()));

  // This is 2024-01-15 09:03:07.123456 at -05:00. The last three nanosecond digits are zero
  // because timestamptz stores microseconds; a finer value would not come back equal.
  Time when = Time::FromUnixNanos(1705327387123456000, -5 * 3600);
  auto row = pool()->QueryRow(
      Bg(), "SELECT $1::timestamptz, $2::bigint, $3::boolean, $4::text IS NULL, $5::text",
      {Param::Timestamp(when), Param::Int(-9007199254740993), Param::Bool(false),
       Param::OptText(std::nullopt), Param::Text("it's \"quoted\" \\ $1")});
  ASSERT_TRUE(row) << row.error().message();
  // Sent with offset -05:00 and read back in UTC, so the two are equal as instants, not as written
  // text.
  EXPECT_EQ(row->Timestamp(0).value(), when);
  // The magnitude is 2^53 + 1, which a double cannot hold; a detour through floating point would
  // return ...992.
  EXPECT_EQ(row->Int(1).value(), -9007199254740993);
  EXPECT_FALSE(row->Bool(2).value());
  EXPECT_TRUE(row->Bool(3).value());
  // Quotes, the backslash and the $1 inside the value must stay plain data, neither escaped nor
  // taken for a placeholder.
  EXPECT_EQ(row->Text(4).value(), "it's \"quoted\" \\ $1");
}

TEST_F(PoolTest, RefusesTextWithNulRatherThanCuttingItShort) {
  // The explicit length of 5 keeps the bytes after the NUL in the string; built from the literal
  // alone it would already end at "ab". libpq reads text parameters as C strings and would stop
  // there as well.
  auto r = pool()->Exec(Bg(), "SELECT $1::text", {Param::Text(std::string("ab\0cd", 5))});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("NUL"), std::string::npos);
}

TEST_F(PoolTest, ExecCountsRowsAndReturningReadsThemBack) {
  const char* insert =
      "INSERT INTO price_history (timestamp, price, trading_day, source) "
      "VALUES ($1, $2, $3, $4) RETURNING *";
  for (int i = 0; i < 3; ++i) {
    auto row = pool()->QueryRow(Bg(), insert,
                                {Param::Timestamp(Time::NowUTC()), Param::Float(2000 + i),
                                 Param::Text("2024-01-15"), Param::Text("test")});
    ASSERT_TRUE(row) << row.error().message();
    // RETURNING * follows the table's column order, so positions 0 and 3 here depend on the
    // schema; moving a column breaks these reads.
    EXPECT_EQ(row->Int(0).value(), i + 1);
    EXPECT_EQ(row->Date(3).value(), "2024-01-15");
  }
  auto n = pool()->Exec(Bg(), "UPDATE price_history SET source = 'x' WHERE price > $1",
                        {Param::Float(2000)});
  ASSERT_TRUE(n) << n.error().message();
  // The comparison is strict: of 2000, 2001 and 2002 only the last two match.
  EXPECT_EQ(*n, 2);

  auto rows = pool()->Query(Bg(), "SELECT price FROM price_history ORDER BY id");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Size(), 3);
  std::vector<double> prices;
  while (rows->Next()) prices.push_back(rows->row().Float(0).value());
  EXPECT_EQ(prices, (std::vector<double>{2000, 2001, 2002}));

  // A NULL in a column that is never NULL is the server's error, passed on as such.
  auto bad = pool()->Exec(Bg(), insert,
                          {Param::Timestamp(Time::NowUTC()), Param::Null(),
                           Param::Text("2024-01-15"), Param::Text("test")});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("violates not-null constraint (SQLSTATE 23502)"),
            std::string::npos)
      << bad.error().message();
}

TEST_F(PoolTest, ScriptRunsSeveralStatements) {
  ASSERT_TRUE(pool()->ExecScript(Bg(), "CREATE TEMP TABLE IF NOT EXISTS s (a int); DROP TABLE s;"));
  // The first statement is valid, so the error of a later one must fail the whole script. 42703 is
  // the SQLSTATE for an undefined column.
  auto bad = pool()->ExecScript(Bg(), "SELECT 1; SELECT nosuchcolumn;");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("42703"), std::string::npos);
}

TEST_F(PoolTest, CancellingTheContextStopsALongQueryOnTheServer) {
  auto [ctx, cancel] = Context::WithCancel(Bg());
  // The delay lets the statement get under way before it is cancelled. A jthread joins in its
  // destructor, so a failing ASSERT that leaves the test early is covered too.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = pool()->Exec(ctx, "SELECT pg_sleep(10)");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().message();
  // One second lies well above the 50 ms delay and well below the ten-second sleep, so it tells a
  // cancelled call from one that ran to its end.
  EXPECT_LT(took, 1s);
  // The statement is cancelled on the server too, not left to sleep out its ten seconds.
  EXPECT_TRUE(WaitStatementGone("pg_sleep(10)", 3s));
  // And the pool goes on serving.
  EXPECT_TRUE(pool()->Ping(Bg()));
}

TEST_F(PoolTest, DeadlineEndsAQueryAndAWaitForAConnection) {
  auto p = OwnPool(1);
  {
    auto [ctx, cancel] = Context::WithTimeout(Bg(), 100ms);
    auto r = p->Exec(ctx, "SELECT pg_sleep(10)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().message();
  }
  // With a limit of one, this succeeds only if the timed-out query above gave its slot back.
  auto tx = p->Begin(Bg());
  ASSERT_TRUE(tx) << tx.error().message();
  {
    // The only connection is taken: the wait for one ends with the context.
    auto [ctx, cancel] = Context::WithTimeout(Bg(), 100ms);
    auto start = Clock::now();
    auto r = p->Ping(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 1s);
  }
  // Ends the transaction so that its connection is free again; the Ping after it would otherwise
  // find none.
  ASSERT_TRUE(tx->Rollback(Bg()));
  EXPECT_TRUE(p->Ping(Bg()));
}

TEST_F(PoolTest, AnEndedContextRunsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Bg());
  cancel();
  auto r = pool()->Exec(ctx, "INSERT INTO price_history (timestamp, price, trading_day, source) "
                             "VALUES (now(), 1, '2024-01-01', 'x')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  // The error alone would not prove that the INSERT was held back; the empty table does.
  EXPECT_EQ(pool()->QueryRow(Bg(), "SELECT count(*) FROM price_history")->Int(0).value(), 0);
}

TEST_F(PoolTest, ATerminatedConnectionIsReplaced) {
  auto p = OwnPool(1);
  int64_t pid = BackendPid(*p);
  ASSERT_GT(pid, 0);
  // Sent through the shared pool, since the own pool's single connection is the one to be killed.
  auto killed = pool()->QueryRow(Bg(), "SELECT pg_terminate_backend($1)", {Param::Int(pid)});
  ASSERT_TRUE(killed) << killed.error().message();
  // Wait until the backend is gone, so its goodbye has reached the idle connection.
  for (int i = 0; i < 100; ++i) {
    auto left = pool()->QueryRow(Bg(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                                 {Param::Int(pid)});
    // An unreadable count is taken as 1, still there, so the loop goes on, for up to 100 rounds of
    // 20 ms.
    if (left && left->Int(0).value_or(1) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // The caller must not notice the loss: the first query after it succeeds, on a new backend.
  auto row = p->QueryRow(Bg(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_NE(row->Int(0).value(), pid);
}

TEST_F(PoolTest, ConnectionsAreReplacedAfterTheirLifetime) {
  auto p = OwnPool(1, 0, std::chrono::seconds(1));
  int64_t first = BackendPid(*p);
  // Just past the one-second lifetime, so the next use must come from a new connection.
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(BackendPid(*p), first);
}

TEST_F(PoolTest, KeepsTheMinimumOpen) {
  auto p = OwnPool(5, 2);
  // The minimum is filled in the background after Open returns, hence the polling, for about two
  // seconds at most. The checks below then want exactly 2, although the limit would allow 5.
  for (int i = 0; i < 100 && p->GetStats().idle < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p->GetStats().open, 2);
  EXPECT_EQ(p->GetStats().idle, 2);
}

TEST_F(PoolTest, TransactionsCommitOrRollBack) {
  const char* insert =
      "INSERT INTO price_history (timestamp, price, trading_day, source) "
      "VALUES (now(), $1, '2024-01-01', 'tx')";
  // Reads outside the transactions under test, so it sees committed rows only.
  auto count = [&] {
    return pool()->QueryRow(Bg(), "SELECT count(*) FROM price_history")->Int(0).value();
  };
  {
    auto tx = pool()->Begin(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Bg(), insert, {Param::Float(1)}));
    // Dropped without Commit: rolled back.
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = pool()->Begin(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Bg(), insert, {Param::Float(1)}));
    // Inside the transaction its own uncommitted row is already visible.
    EXPECT_EQ(tx->QueryRow(Bg(), "SELECT count(*) FROM price_history")->Int(0).value(), 1);
    ASSERT_TRUE(tx->Commit(Bg()));
    auto after = tx->Exec(Bg(), insert, {Param::Float(2)});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "tx is closed");
  }
  EXPECT_EQ(count(), 1);
  {
    // A failed statement aborts the transaction: its commit must not look like success.
    auto tx = pool()->Begin(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Bg(), insert, {Param::Float(3)}));
    // The NULL price breaks the not-null constraint, which puts the transaction into the failed
    // state.
    EXPECT_FALSE(tx->Exec(Bg(), insert, {Param::Null()}));
    // PostgreSQL answers COMMIT in a failed transaction with a ROLLBACK tag and no error, so
    // success has to be judged by more than the absence of one.
    auto committed = tx->Commit(Bg());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "commit unexpectedly resulted in rollback");
  }
  // Still the one row from the second block; the insert of 3 went with the rollback.
  EXPECT_EQ(count(), 1);
}

TEST_F(PoolTest, ATransactionCancelledMidwayLeavesNothingBehind) {
  auto p = OwnPool(1);
  {
    auto tx = p->Begin(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO price_history (timestamp, price, trading_day, source) "
                               "VALUES (now(), 1, '2024-01-01', 'tx')"));
    auto [ctx, cancel] = Context::WithTimeout(Bg(), 50ms);
    EXPECT_FALSE(tx->Exec(ctx, "SELECT pg_sleep(10)"));
    // The context here is a fresh one, so the failure must come from the interrupted transaction
    // itself.
    EXPECT_FALSE(tx->Commit(Bg()));
  }
  EXPECT_TRUE(p->Ping(Bg()));
  // Both the slot and the count of connections in use must recover once the Tx is destroyed.
  EXPECT_EQ(p->GetStats().in_use, 0);
  EXPECT_EQ(pool()->QueryRow(Bg(), "SELECT count(*) FROM price_history")->Int(0).value(), 0);
}

TEST_F(PoolTest, AStalePreparedStatementIsPreparedAgain) {
  // A single connection makes the repeated SELECT meet the statement cached for its text.
  auto p = OwnPool(1);
  ASSERT_TRUE(p->ExecScript(Bg(), "DROP TABLE IF EXISTS reshaped; CREATE TABLE reshaped (a int);"
                                  "INSERT INTO reshaped VALUES (1)"));
  ASSERT_TRUE(p->Query(Bg(), "SELECT * FROM reshaped"));
  // Changes what SELECT * returns. The server refuses to run a prepared statement whose result
  // type has changed, so the second Query works only if the statement is prepared anew.
  ASSERT_TRUE(p->ExecScript(Bg(), "ALTER TABLE reshaped ADD COLUMN b int DEFAULT 2"));
  auto rows = p->Query(Bg(), "SELECT * FROM reshaped");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->row().Columns(), 2);
  // An ordinary table, not a temporary one, so it has to be removed by hand; the DROP IF EXISTS at
  // the start covers a run that ended before this point.
  EXPECT_TRUE(p->ExecScript(Bg(), "DROP TABLE reshaped"));
}

TEST_F(PoolTest, ClosedPoolRefusesWorkAndClosingAgainIsHarmless) {
  auto p = OwnPool(2);
  // Opens a connection first, so that Close has something to close.
  ASSERT_TRUE(p->Ping(Bg()));
  p->Close();
  p->Close();
  auto r = p->Ping(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pool closed");
  EXPECT_EQ(p->GetStats().open, 0);
}

// Uses a cluster of its own instead of the fixture, because stopping the shared server would break
// the other tests.
TEST(PoolRestartTest, SurvivesAServerRestart) {
  auto cluster = morva::testing::PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto dsn = (*cluster)->CreateDatabase("restart");
  ASSERT_TRUE(dsn) << dsn.error().message();
  auto config = ParsePoolConfig(*dsn);
  ASSERT_TRUE(config);
  auto p = Pool::Open(Bg(), *config);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Exec(Bg(), "INSERT INTO price_history (timestamp, price, trading_day, source) "
                               "VALUES (now(), 1, '2024-01-01', 'x')"));

  ASSERT_TRUE((*cluster)->Stop());
  // The deadline bounds the Ping in case the pool keeps trying to reach the stopped server.
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 5s);
  EXPECT_FALSE((*p)->Ping(ctx));

  ASSERT_TRUE((*cluster)->Restart());
  // The same pool, with its old settings, must reconnect without being reopened; the count of 1
  // also shows that the data outlived the restart.
  auto row = (*p)->QueryRow(Bg(), "SELECT count(*) FROM price_history");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Int(0).value(), 1);
}

}  // namespace
}  // namespace morva::db
