/*
 * Pins the exact JSON that the record types encode to: key spelling and order, number and time
 * formatting, and whether an absent value drops its key or is written as null. Records are filled
 * by hand, converted to json::Value, encoded and compared as whole strings, so a renamed or moved
 * key fails as surely as a wrong value. Times are built from RFC 3339 text by one shared helper
 * and must come back as the same text.
 */
#include "internal/models/models.h"

#include <vector>

#include <gtest/gtest.h>

namespace morva::models {
namespace {

// A bad literal is recorded as a failure that names it, and the test goes on with a default Time;
// ASSERT_TRUE would not compile here because it needs a function returning void.
Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

std::string Encode(const json::Value& v) { return json::Encode(v); }

TEST(RecordJSON, TradeOmitsAbsentOptionalKeys) {
  Trade t;
  t.ID = 7;
  t.Timestamp = At("2024-05-10T17:00:00.5Z");
  t.TradingDay = "2024-05-10";
  t.Side = "buy";
  t.Price = 1000;
  t.Quantity = 0.1;
  t.USDValue = 100;
  t.IsPaperTrade = true;
  t.CreatedAt = At("2024-05-10T17:00:01Z");
  EXPECT_EQ(Encode(json::Value(t)),
            R"({"id":7,"timestamp":"2024-05-10T17:00:00.5Z","tradingDay":"2024-05-10",)"
            R"("side":"buy","price":1000,"quantity":0.1,"usdValue":100,"isPaperTrade":true,)"
            R"("createdAt":"2024-05-10T17:00:01Z"})");

  // Zero is a value here: gridLevel must appear as 0, so a writer that tested the number instead
  // of its presence would fail.
  t.GridLevel = 0;
  t.TxHash = "0xpaper_1";
  t.SlippagePercent = 0.05;
  t.GasCostETH = 0.001;
  // The offset and all nine fraction digits must survive; a conversion to UTC would print
  // 17:30:00.123456789Z instead.
  t.Timestamp = At("2024-05-10T12:30:00.123456789-05:00");
  EXPECT_EQ(Encode(json::Value(t)),
            R"({"id":7,"timestamp":"2024-05-10T12:30:00.123456789-05:00",)"
            R"("tradingDay":"2024-05-10","side":"buy","price":1000,"quantity":0.1,)"
            R"("usdValue":100,"gridLevel":0,"txHash":"0xpaper_1","isPaperTrade":true,)"
            R"("slippagePercent":0.05,"gasCostEth":0.001,"createdAt":"2024-05-10T17:00:01Z"})");
}

TEST(RecordJSON, TradeStatsWritesAbsentValuesAsNull) {
  // TradeStats follows another convention than Trade: its seven keys are there even with no
  // trades, the counts as 0 and the rest as null.
  EXPECT_EQ(Encode(json::Value(TradeStats{})),
            R"({"totalTrades":0,"buyCount":0,"sellCount":0,"totalVolume":null,)"
            R"("avgPrice":null,"firstTrade":null,"lastTrade":null})");
  TradeStats s;
  s.TotalTrades = 3;
  s.BuyCount = 2;
  s.SellCount = 1;
  s.TotalVolume = 300.5;
  s.AvgPrice = 2000;
  s.FirstTrade = At("2024-05-10T17:00:00Z");
  s.LastTrade = At("2024-05-11T01:02:03.04Z");
  EXPECT_EQ(Encode(json::Value(s)),
            R"({"totalTrades":3,"buyCount":2,"sellCount":1,"totalVolume":300.5,)"
            R"("avgPrice":2000,"firstTrade":"2024-05-10T17:00:00Z",)"
            R"("lastTrade":"2024-05-11T01:02:03.04Z"})");
}

TEST(RecordJSON, PriceAndSupportResistance) {
  // Positional initialisation ties this line to the field order of PricePoint. The trading day is
  // the day before the timestamp's date, so it must be written as stored, not worked out from the
  // timestamp.
  PricePoint p{1, At("2024-05-10T16:59:59Z"), 3012.25, "2024-05-09", "coingecko",
               At("2024-05-10T16:59:59.000001Z")};
  EXPECT_EQ(Encode(json::Value(p)),
            R"({"id":1,"timestamp":"2024-05-10T16:59:59Z","price":3012.25,)"
            R"("tradingDay":"2024-05-09","source":"coingecko",)"
            R"("createdAt":"2024-05-10T16:59:59.000001Z"})");

  SupportResistance sr;
  sr.ID = 2;
  sr.Timestamp = At("2024-05-10T18:00:00Z");
  sr.Method = "fallback";
  sr.Support = 1800;
  sr.Resistance = 2200;
  sr.Midpoint = 2000;
  sr.CreatedAt = sr.Timestamp;
  // The list takes a copy of sr, so the later assignments to AvgPrice and GridRecalculated touch
  // just the second element, and one string checks both the missing and the present avgPrice.
  std::vector<SupportResistance> list{sr};
  sr.AvgPrice = 1999.5;
  sr.GridRecalculated = true;
  list.push_back(sr);
  EXPECT_EQ(Encode(json::Value(list)),
            R"([{"id":2,"timestamp":"2024-05-10T18:00:00Z","method":"fallback","lookbackDays":0,)"
            R"("support":1800,"resistance":2200,"midpoint":2000,"gridRecalculated":false,)"
            R"("createdAt":"2024-05-10T18:00:00Z"},)"
            R"({"id":2,"timestamp":"2024-05-10T18:00:00Z","method":"fallback","lookbackDays":0,)"
            R"("support":1800,"resistance":2200,"midpoint":2000,"avgPrice":1999.5,)"
            R"("gridRecalculated":true,"createdAt":"2024-05-10T18:00:00Z"}])");
  EXPECT_EQ(Encode(json::Value(std::vector<SupportResistance>{})), "[]");
}

TEST(RecordJSON, GridStateEmbedsRawJSONAndOmitsEmpties) {
  GridState gs;
  gs.ID = 3;
  gs.TradesExecuted = 0;
  gs.CreatedAt = At("2024-05-10T18:00:00Z");
  gs.UpdatedAt = gs.CreatedAt;
  EXPECT_EQ(Encode(json::Value(gs)),
            R"({"id":3,"tradesExecuted":0,"totalProfit":0,"isActive":false,)"
            R"("createdAt":"2024-05-10T18:00:00Z","updatedAt":"2024-05-10T18:00:00Z"})");

  gs.BasePrice = 2000;
  // The spaces in this text are gone from the expected output, and the value there is a nested
  // array, not a quoted string: the text is parsed and encoded again.
  gs.GridLevelsJSON = R"([{"index": 0, "price": 1960.5}])";
  gs.LastSRRefresh = At("2024-05-10T17:30:00+02:00");
  gs.IsActive = true;
  gs.PaperETHBalance = 1;
  gs.PaperUSDCBalance = 5000;
  gs.PaperTotalGasSpent = 0;
  gs.PaperTradesJSON = "[]";
  gs.PaperStartTime = At("2024-05-10T17:00:00Z");
  gs.PaperInitialETH = 1;
  gs.PaperInitialUSDC = 5000;
  EXPECT_EQ(Encode(json::Value(gs)),
            R"({"id":3,"basePrice":2000,"gridLevelsJson":[{"index":0,"price":1960.5}],)"
            R"("tradesExecuted":0,"totalProfit":0,"lastSrRefresh":"2024-05-10T17:30:00+02:00",)"
            R"("isActive":true,"createdAt":"2024-05-10T18:00:00Z",)"
            R"("updatedAt":"2024-05-10T18:00:00Z","paperEthBalance":1,"paperUsdcBalance":5000,)"
            R"("paperTotalGasSpent":0,"paperTradesJson":[],)"
            R"("paperStartTime":"2024-05-10T17:00:00Z","paperInitialEth":1,)"
            R"("paperInitialUsdc":5000})");

  // Text that is not JSON never breaks the document it is embedded in.
  gs.GridLevelsJSON = "[{not json";
  json::Value v(gs);
  EXPECT_TRUE(v["gridLevelsJson"].is_null());
}

TEST(RecordJSON, PaperWalletWritesEmptyTradesAndNoStartAsNull) {
  // Where GridState drops the key, PaperWallet writes trades and startTime as null when they are
  // empty or unset.
  PaperWallet pw;
  pw.ETHBalance = 1.5;
  pw.USDCBalance = 2500.25;
  pw.TotalGasSpent = 0.0015;
  pw.InitialETH = 1;
  pw.InitialUSDC = 5000;
  EXPECT_EQ(Encode(json::Value(pw)),
            R"({"ethBalance":1.5,"usdcBalance":2500.25,"totalGasSpent":0.0015,"trades":null,)"
            R"("startTime":null,"initialEth":1,"initialUsdc":5000})");
  pw.Trades = R"([{"side":"buy"}])";
  pw.StartTime = At("2024-05-10T17:00:00Z");
  json::Value v(pw);
  EXPECT_EQ(Encode(v["trades"]), R"([{"side":"buy"}])");
  EXPECT_EQ(v["startTime"], "2024-05-10T17:00:00Z");
}

}  // namespace
}  // namespace morva::models
