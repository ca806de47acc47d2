/*
 * Runs the row readers against a PostgreSQL test database, mostly on rows built from literals in a
 * SELECT, so the client's decoding is exercised together with the field mapping. Single trades and
 * a grid state come first, then whole lists read from a cursor. The last test compares the column
 * lists with the tables themselves, which literal rows cannot do.
 */
#include "internal/models/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/models/columns.h"
#include "internal/testing/postgres.h"

namespace morva::models {
namespace {

class ScanTest : public morva::testing::PgTest {
 protected:
  Result<db::Row> Row(std::string_view sql) { return pool()->QueryRow(ctx, sql); }
  Context ctx = Context::Background();
};

// The first seven of a trade's 13 columns, id to usd_value. A test appends the other six, from
// grid_level on, in the order of the column list, because the reader goes by position and ignores
// the names a SELECT gives.
constexpr const char* kTradeValues =
    "1::bigint, '2024-05-10 18:00:00.25+00'::timestamptz, '2024-05-10'::date, 'buy', 2000.5, "
    "0.05, 100.025";

TEST_F(ScanTest, ReadsColumnsByPositionWithOptionals) {
  auto row = Row(std::string("SELECT ") + kTradeValues +
                 ", NULL::int, NULL::text, true, NULL::float8, 0.0001, now()");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  auto t = scanTrade(*row);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->ID, 1);
  EXPECT_EQ(t->Timestamp.RFC3339Nano(), "2024-05-10T18:00:00.25Z");
  EXPECT_EQ(t->TradingDay, "2024-05-10");
  EXPECT_EQ(t->Side, "buy");
  // PostgreSQL types a bare literal such as 2000.5 as numeric, so these checks also expect Float
  // to accept numeric and to give the same double as the C++ literal.
  EXPECT_EQ(t->Price, 2000.5);
  EXPECT_EQ(t->USDValue, 100.025);
  EXPECT_FALSE(t->GridLevel.has_value());
  EXPECT_FALSE(t->TxHash.has_value());
  EXPECT_TRUE(t->IsPaperTrade);
  EXPECT_FALSE(t->SlippagePercent.has_value());
  EXPECT_EQ(t->GasCostETH, 0.0001);
}

TEST_F(ScanTest, NullInRequiredColumnOrWrongShapeFails) {
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"NULL is_paper_trade",
       std::string("SELECT ") + kTradeValues + ", 1, 'x', NULL::bool, 1.0, 1.0, now()"},
      {"NULL created_at", std::string("SELECT ") + kTradeValues + ", 1, 'x', true, 1.0, 1.0, NULL"},
      {"text in a number column",
       "SELECT 1::bigint, now(), 'x'::text, '2024-05-10'::date, 'b', 'c', 1.0, 1.0, 1, 'x', true, "
       "1.0, 1.0, now()"},
      {"one column short", std::string("SELECT ") + kTradeValues + ", 1, 'x', true, 1.0, 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Row(c.sql);
    // The statement itself must succeed, so that the failure expected below comes from scanTrade
    // and not from the query.
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_FALSE(scanTrade(*row).has_value());
  }
}

TEST_F(ScanTest, GridStateWithNullPaperColumnsReadsAbsent) {
  auto row = Row(
      "SELECT 5::bigint, NULL::float8, NULL::jsonb, 0, 0.0, NULL::timestamptz, true, now(), now(), "
      "NULL::float8, NULL::float8, NULL::float8, NULL::jsonb, NULL::timestamptz, NULL::float8, "
      "NULL::float8, NULL::bigint, NULL::integer");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  auto gs = scanGridState(*row);
  ASSERT_TRUE(gs.has_value()) << gs.error().message();
  // Tests presence, not value: an optional holding 0.0 would count as present, so a NULL turned
  // into zero is caught.
  EXPECT_FALSE(gs->BasePrice || gs->LastSRRefresh || gs->PaperETHBalance || gs->PaperUSDCBalance ||
               gs->PaperTotalGasSpent || gs->PaperStartTime || gs->PaperInitialETH ||
               gs->PaperInitialUSDC || gs->PaperTradeList || gs->PaperTradeCount);
  EXPECT_TRUE(gs->GridLevelsJSON.empty());
  EXPECT_TRUE(gs->PaperTradesJSON.empty());
  EXPECT_TRUE(gs->IsActive);
}

TEST_F(ScanTest, ListReaderFailsOnFirstBadRowAndKeepsOrder) {
  // The ids arrive as 3, 2, 1, so a reader that sorted them would fail the checks below.
  auto rows = pool()->Query(
      ctx,
      "SELECT g::bigint, now(), 'm', 14, 1.0, 2.0, 1.5, NULL::float8, false, now() "
      "FROM generate_series(3, 1, -1) AS g");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto list = collectSRs(*rows);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, 3);
  EXPECT_EQ((*list)[2].ID, 1);

  // Row 1 reads well and row 2 has a NULL method, so the result must be an error, not a list of
  // one.
  auto bad = pool()->Query(
      ctx,
      "SELECT g::bigint, now(), CASE WHEN g = 2 THEN NULL ELSE 'm' END, 14, 1.0, 2.0, 1.5, "
      "NULL::float8, false, now() FROM generate_series(1, 3) AS g");
  ASSERT_TRUE(bad.has_value()) << bad.error().message();
  EXPECT_FALSE(collectSRs(*bad).has_value());

  auto empty = pool()->Query(ctx, "SELECT * FROM price_history");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  auto none = collectPrices(*empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The names of a column list, sorted, joined with ", ".
std::string Sorted(std::string_view list) {
  std::vector<std::string> names;
  // For "b, a" the first pass takes "b" and moves start to 3; the second finds no separator, so
  // end is clamped to the size, 4, and "a" is taken. Start then becomes 6 and the loop ends.
  for (size_t start = 0; start <= list.size();) {
    size_t end = std::min(list.find(", ", start), list.size());
    names.emplace_back(list.substr(start, end - start));
    start = end + 2;
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The test database is made from db/schema.sql: each list names exactly its table's columns.
TEST_F(ScanTest, ColumnListsNameExactlyTheColumnsOfTheSchema) {
  const std::pair<std::string, std::string_view> tables[] = {
      {"price_history", kPriceColumns.view()},
      {"trade_history", kTradeColumns.view()},
      {"support_resistance_history", kSRColumns.view()},
      {"grid_state", kGridStateColumns.view()},
      {"chain_transactions", kChainTxColumns.view()},
      {"trading_stops", kTradingStopColumns.view()},
  };
  for (const auto& [table, list] : tables) {
    SCOPED_TRACE(table);
    // The "C" collation orders names by byte, as std::sort does in Sorted; another collation could
    // order underscores differently. An aggregate without GROUP BY returns one row even when
    // nothing matches, so a missing table gives NULL and not a failed read.
    auto row = Row(
        "SELECT string_agg(column_name::text, ', ' ORDER BY column_name::text COLLATE \"C\") "
        "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = '" +
        table + "'");
    ASSERT_TRUE(row.has_value()) << row.error().message();
    auto columns = row->OptText(0);
    ASSERT_TRUE(columns.has_value()) << columns.error().message();
    EXPECT_EQ(columns->value_or("(no such table)"), Sorted(list));
  }
}

}  // namespace
}  // namespace morva::models
