// The unique index on trade_history.tx_hash: it refuses a trade stored twice, and applying the
// schema to a database that already holds duplicates leaves every row and says what to do.
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace morva::repository
