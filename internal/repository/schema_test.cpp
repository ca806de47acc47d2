// Applying the schema to a database an older version wrote: the unique index on
// trade_history.tx_hash (it refuses a trade stored twice, and over duplicates leaves every row and
// says what to do), and the paper trades moved out of the grid_state rows into paper_trade.
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/repository/store_test_util.h"
#include "internal/repository/trade.h"

namespace morva::repository {
namespace {

// Applies db/schema.sql over a connection of its own, as `psql -f` would, and keeps the
// server's notices.
struct Applied {
  bool ok = false;
  std::string error;
  std::vector<std::string> notices;  // of the duplicates only: IF NOT EXISTS has its own

  void Take(const PGresult* r) {
    std::string text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (text.find("stored more than once") != std::string::npos) notices.push_back(text);
  }
};

Applied ApplySchema() {
  Applied out;
  auto schema = morva::testing::ReadSchema();
  if (!schema) {
    out.error = schema.error().message();
    return out;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb(morva::testing::TestDatabase::Get().DSN().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    out.error = PQerrorMessage(conn.get());
    return out;
  }
  PQsetNoticeReceiver(
      conn.get(),
      [](void* applied, const PGresult* r) { static_cast<Applied*>(applied)->Take(r); }, &out);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), schema->c_str()), &PQclear);
  out.ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  if (!out.ok) out.error = PQresultErrorMessage(r.get());
  return out;
}

bool IndexExists() {
  return QueryInt("SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'trade_history_tx_hash_key'") ==
         1;
}

class SchemaTest : public morva::testing::PgTest {
 protected:
  // Whatever a test did to the index, the tests after it find it in place.
  void TearDown() override {
    ExecSQL("TRUNCATE trade_history");
    ExecSQL("CREATE UNIQUE INDEX IF NOT EXISTS trade_history_tx_hash_key "
            "ON trade_history (tx_hash)");
  }

  std::shared_ptr<TradeRepo> trades = NewTradeRepo(TestPool());
  Context ctx = Context::Background();
};

TEST_F(SchemaTest, ATradeCannotBeStoredTwice) {
  ASSERT_TRUE(IndexExists());
  ASSERT_TRUE(trades->Record(ctx, PaperBuy("0xPAPER_BUY_1")).has_value());
  auto twice = trades->Record(ctx, PaperBuy("0xPAPER_BUY_1"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("trade_history_tx_hash_key"), std::string::npos)
      << twice.error().message();
  EXPECT_TRUE(trades->Record(ctx, PaperBuy("0xPAPER_SELL_2")).has_value());
  // Trades without a hash are not the same trade.
  models::Trade unhashed = PaperBuy("");
  unhashed.TxHash.reset();
  EXPECT_TRUE(trades->Record(ctx, unhashed).has_value());
  EXPECT_TRUE(trades->Record(ctx, unhashed).has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 4);
}

TEST_F(SchemaTest, ApplyingTheSchemaOverDuplicatesKeepsThemAndSaysHowToFindThem) {
  ExecSQL("DROP INDEX trade_history_tx_hash_key");
  for (const char* hash : {"0xPAPER_BUY_1", "0xPAPER_BUY_1", "0xPAPER_SELL_2"}) {
    ASSERT_TRUE(trades->Record(ctx, PaperBuy(hash)).has_value());
  }

  Applied over = ApplySchema();
  ASSERT_TRUE(over.ok) << over.error;
  ASSERT_EQ(over.notices.size(), 1u);
  EXPECT_NE(over.notices[0].find("SELECT tx_hash, array_agg(id ORDER BY id) FROM trade_history "
                                 "GROUP BY tx_hash HAVING count(*) > 1"),
            std::string::npos)
      << over.notices[0];
  EXPECT_FALSE(IndexExists());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 3);

  // Once the extra row is gone, applying it again creates the index; a third time changes nothing.
  ExecSQL("DELETE FROM trade_history WHERE id = 2");
  Applied again = ApplySchema();
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.notices.empty());
  EXPECT_TRUE(IndexExists());
  Applied third = ApplySchema();
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_TRUE(IndexExists());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 2);
}

// A database as the version before paper_trade left it: each grid_state row with a copy of the
// wallet's whole list. Restored by applying the schema, whatever the test did.
class OlderSchemaTest : public morva::testing::PgTest {
 protected:
  void SetUp() override {
    morva::testing::PgTest::SetUp();
    ExecSQL("DROP VIEW grid_state_snapshot; DROP TABLE paper_trade; "
            "DROP SEQUENCE paper_trade_list_seq; "
            "ALTER TABLE grid_state DROP COLUMN paper_trade_list, DROP COLUMN paper_trade_count");
  }
  void TearDown() override {
    Applied restored = ApplySchema();
    EXPECT_TRUE(restored.ok) << restored.error;
  }

  // Every row's paper trades as its readers get them, in id order.
  std::vector<std::string> Lists(const char* from) {
    auto rows = TestPool()->Query(
        Context::Background(),
        fmt::format("SELECT COALESCE(paper_trades_json::text, '(none)') FROM {} ORDER BY id", from));
    std::vector<std::string> out;
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    while (rows && rows->Next()) out.push_back(rows->row().OptText(0).value_or("?").value_or("?"));
    return out;
  }
};

TEST_F(OlderSchemaTest, ApplyingTheSchemaMovesEveryListIntoPaperTradeAndReadsTheSame) {
  // A wallet growing over three snapshots, one started afresh after it, and the forms that are
  // no list: nothing yet, the JSON null, an empty list, and an object a hand edit left.
  const char* lists[] = {
      "NULL",
      "'[{\"id\": 1, \"side\": \"buy\", \"executionPrice\": 1960.5}]'",
      "'[{\"id\": 1, \"side\": \"buy\", \"executionPrice\": 1960.5}, "
      "{\"id\": 2, \"side\": \"sell\", \"executionPrice\": 1.0e3}]'",
      "'[{\"id\": 1, \"side\": \"buy\", \"executionPrice\": 1960.5}, "
      "{\"id\": 2, \"side\": \"sell\", \"executionPrice\": 1.0e3}, {\"id\": 3}]'",
      "'[{\"id\": 1, \"side\": \"sell\", \"executionPrice\": 2100}]'",
      "'null'",
      "'[]'",
      "'{\"not\": \"a list\"}'",
  };
  std::string sql;
  for (const char* list : lists) {
    sql += fmt::format(
        "INSERT INTO grid_state (trades_executed, total_profit, is_active, updated_at, "
        "paper_eth_balance, paper_trades_json) VALUES (0, 0, false, NOW(), 1, {}::jsonb); ",
        list);
  }
  ExecSQL(sql);
  const std::vector<std::string> before = Lists("grid_state");

  Applied applied = ApplySchema();
  ASSERT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(Lists("grid_state_snapshot"), before);
  // The growing wallet shares one list, the fresh one has its own; the rest stay in their rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade"), 4);
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT paper_trade_list) FROM grid_state"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state WHERE paper_trades_json IS NOT NULL"), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM grid_state"), 8);

  // Beside each list's last entry: the counts of its readable trades (the third has no side and
  // counts as a sell, as the service reads it).
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade WHERE known IS NOT TRUE"), 0);
  EXPECT_EQ(QueryInt("SELECT (string_agg(p.buys || '/' || p.sells, ' ' ORDER BY g.id) = "
                     "'1/0 1/1 1/2 0/1')::int FROM grid_state g JOIN paper_trade p "
                     "ON p.list_id = g.paper_trade_list AND p.seq = g.paper_trade_count - 1"),
            1);

  Applied again = ApplySchema();
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(Lists("grid_state_snapshot"), before);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade"), 4);
}

TEST_F(OlderSchemaTest, EntriesStoredBeforeTheirFactsGetThem) {
  // paper_trade as the version before the facts left it, the database otherwise up to date.
  ASSERT_TRUE(ApplySchema().ok);
  ExecSQL("DROP INDEX paper_trade_at_idx; ALTER TABLE paper_trade DROP COLUMN known, "
          "DROP COLUMN buys, DROP COLUMN sells, DROP COLUMN at_ns, DROP COLUMN eth_after, "
          "DROP COLUMN usdc_after; "
          "INSERT INTO paper_trade (list_id, seq, trade) VALUES "
          "(7, 0, '{\"side\":\"buy\",\"timestamp\":\"2024-01-15T10:10:00Z\"}'), "
          "(7, 1, '{\"side\":\"sell\",\"balanceAfter\":{\"eth\":0.5,\"usdc\":1010.25},"
          "\"timestamp\":\"2024-01-15T10:20:00.5+01:00\"}'), "
          "(7, 2, '{\"id\":\"x\"}'), (8, 0, '{\"side\":\"buy\",\"note\":1}')");
  Applied applied = ApplySchema();
  ASSERT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade WHERE list_id = 7 AND seq = 2 AND known "
                     "AND buys = 1 AND sells = 1 AND at_ns IS NULL"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade WHERE list_id = 7 AND seq = 1 AND "
                     "at_ns = 1705310400500000000 AND eth_after = 0.5 AND usdc_after = 1010.25"),
            1);
  // A member the service does not read leaves the list to be read whole.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade WHERE list_id = 8 AND NOT known"), 1);
  ASSERT_TRUE(ApplySchema().ok);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM paper_trade WHERE known IS NULL"), 0);
}

TEST_F(OlderSchemaTest, AFailingApplicationChangesNothing) {
  // A move that fails half way (here a trigger refuses it) rolls the whole file back, the new
  // columns and table included, and leaves the list where it was.
  ExecSQL("INSERT INTO grid_state (trades_executed, total_profit, is_active, updated_at, "
          "paper_trades_json) VALUES (0, 0, true, NOW(), '[{\"id\": 1}]'); "
          "CREATE FUNCTION refuse_updates() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'grid_state is read-only'; END $$; "
          "CREATE TRIGGER refuse_updates BEFORE UPDATE ON grid_state FOR EACH ROW "
          "EXECUTE FUNCTION refuse_updates();");
  Applied failed = ApplySchema();
  ExecSQL("DROP TRIGGER refuse_updates ON grid_state; DROP FUNCTION refuse_updates()");
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("grid_state is read-only"), std::string::npos) << failed.error;
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM information_schema.columns WHERE table_name = "
                     "'grid_state' AND column_name IN ('paper_trade_list', 'paper_trade_count')"),
            0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pg_class WHERE relname = 'paper_trade'"), 0);
  EXPECT_EQ(Lists("grid_state"), std::vector<std::string>{"[{\"id\": 1}]"});
}

// chain_transactions as the version before approvals left it (swaps only, every column filled):
// its rows become swaps, an approval can then be stored, and a second application changes
// nothing.
TEST_F(SchemaTest, ApplyingTheSchemaOverSwapsOnlyTransactionsKeepsThemAsSwaps) {
  ExecSQL("DROP INDEX chain_transactions_approval_in_flight_key; "
          "ALTER TABLE chain_transactions DROP CONSTRAINT chain_transactions_swap_fields, "
          "DROP COLUMN kind, ALTER COLUMN grid_level SET NOT NULL, ALTER COLUMN side SET NOT NULL, "
          "ALTER COLUMN eth_amount_wei SET NOT NULL, ALTER COLUMN tick_price SET NOT NULL; "
          "INSERT INTO chain_transactions (intent, grid_level, side, eth_amount_wei, token_limit, "
          "tick_price, chain_id, from_address, nonce, tx_hash, raw_tx, max_fee_per_gas, "
          "max_priority_fee_per_gas, gas_limit, state, signed_at, updated_at) VALUES ('swap-1-1', "
          "1, 'buy', 5, 10, 1960.5, 31337, '0xabc', 0, '0xaa', '0x02', 1, 1, 21000, 'settled', "
          "now(), now())");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Applied applied = ApplySchema();
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chain_transactions WHERE kind = 'swap' AND "
                       "intent = 'swap-1-1'"),
              1);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pg_constraint WHERE "
                       "conname = 'chain_transactions_swap_fields'"),
              1);
  }
  ExecSQL("INSERT INTO chain_transactions (kind, intent, token_limit, chain_id, from_address, "
          "nonce, tx_hash, raw_tx, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, state, "
          "signed_at, updated_at) VALUES ('approve', 'approve-1', 7, 31337, '0xabc', 1, '0xa1', "
          "'0x02', 1, 1, 21000, 'signed', now(), now())");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM chain_transactions"), 2);
  ExecSQL("TRUNCATE chain_transactions");
}

}  // namespace
}  // namespace morva::repository
