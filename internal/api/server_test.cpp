/*
 * Checks the API's answers, mostly from a running server over real PostgreSQL tables. A test puts
 * its rows in with Sql, asks with Get, and compares exact bodies where the text itself matters
 * (member order, nulls, number forms) or parsed JSON where single values do. The expected lists,
 * counts and some ids hold only if the tables start without other rows. The last test compares the
 * wallet routes with themselves: it asks them again after changing how the wallet's trades are
 * stored, and the answers must not change.
 */
#include "internal/api/server.h"

#include <atomic>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/api_test_fixture.h"
#include "internal/testing/raw_http_client.h"
#include "internal/platform/text.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/tradingday.h"
#include "internal/testing/postgres.h"

namespace morva::api {
namespace {

using namespace std::chrono_literals;
using testclient::HttpResult;
using testclient::RawClient;

// One request and the answer it must get; body is compared whole, including the line feed that
// ends it.
struct Expect {
  std::string target;
  int status;
  std::string body;
};

// Sends each target through the request function it is given and compares status and body. The
// content type and the CORS header are checked for every case, so error answers such as the 404s
// must carry them as well.
void CheckAll(ApiTest* t, const std::vector<Expect>& cases,
              const std::function<HttpResult(const std::string&)>& get) {
  (void)t;
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("content-type"), "application/json");
    EXPECT_EQ(res.headers.Get("access-control-allow-origin"), "*");
  }
}

// Metrics are registered from RouteLabels before any server exists: it must name exactly what a
// server's requests are counted under.
TEST(RouteLabelsTest, NameEveryLabelOfTheServersRouteTable) {
  // The constructor does without a pool and loop connections when they are null, and nothing is
  // served here. The metrics function must be set, whatever text it returns: without it the server
  // leaves out /metrics, which RouteLabels still lists.
  Server server(nullptr, nullptr, 0, repository::NewStores(nullptr), HttpServerOptions{},
                [] { return std::string(); });
  EXPECT_EQ(RouteLabels(), server.router().Labels());
  EXPECT_THAT(RouteLabels(), ::testing::Contains("/v1/prices/day/{date}"));
}

// Empty tables are not all answered alike. The lists by day and the list of days are [], the full
// trade list and the S/R history are null, a missing latest price or S/R is a 404, and the stats
// and the grid keep their objects with zeros and nulls. Clients see these differences, so the
// bodies are fixed here to the byte.
TEST_F(ApiTest, EmptyTablesGiveEmptyListsNullsAnd404s) {
  CheckAll(this,
           {
               {"/v1/prices/today", 200, "[]\n"},
               {"/v1/prices/day/2024-01-15", 200, "[]\n"},
               {"/v1/prices/days", 200, "[]\n"},
               {"/v1/prices/latest", 404, "{\"error\":\"No price data available\"}\n"},
               {"/v1/trades/today", 200, "[]\n"},
               {"/v1/trades/day/2024-01-15", 200, "[]\n"},
               {"/v1/trades/all", 200, "null\n"},
               {"/v1/trades/stats", 200,
                "{\"totalTrades\":0,\"buyCount\":0,\"sellCount\":0,\"totalVolume\":null,"
                "\"avgPrice\":null,\"firstTrade\":null,\"lastTrade\":null}\n"},
               {"/v1/grid/current", 200,
                "{\"basePrice\":null,\"grid\":[],\"tradesExecuted\":0,\"totalProfit\":0}\n"},
               {"/v1/support-resistance/latest", 404, "{\"error\":\"No S/R data available\"}\n"},
               {"/v1/support-resistance/history", 200, "null\n"},
           },
           [this](const std::string& target) { return Get(target); });
  EXPECT_EQ(logs_.Out().find("Error fetching"), std::string::npos) << logs_.Out();

  std::vector<std::string> lines = logs_.OutLines();
  std::string addr = ":" + std::to_string(port_);
  EXPECT_THAT(lines, ::testing::Contains("[API] REST API server started on http://localhost" + addr));
  EXPECT_THAT(lines, ::testing::Contains("[API] Health check: http://localhost" + addr + "/health"));
}

TEST_F(ApiTest, PricesAreServedAsCompactRecordsByTradingDay) {
  // The day route goes by the trading_day column and not by the timestamp's date: both rows from
  // 15 January are stored under the 14th and come back there. The later one is inserted first, yet
  // the answer runs from oldest to newest, with microseconds cut to milliseconds, .123456 giving
  // 123.
  Sql("INSERT INTO price_history (timestamp, price, trading_day, source) VALUES "
      "('2024-01-15T12:00:00.123456Z', 2500.5, '2024-01-14', 'coingecko'), "
      "('2024-01-15T11:00:00Z', 2400, '2024-01-14', 'coingecko'), "
      "('2024-01-16T18:00:00Z', 2600.25, '2024-01-16', 'coingecko')");
  auto now = repository::NewPriceRepo(pool())->Record(Context::Background(), 2222.75,
                                                      Time::NowUTC());
  ASSERT_TRUE(now) << now.error().message();
  const std::string now_json =
      "[{\"t\":" + std::to_string(now->Timestamp.UnixMillis()) + ",\"p\":2222.75}]\n";
  CheckAll(this,
           {
               {"/v1/prices/day/2024-01-14", 200,
                "[{\"t\":1705316400000,\"p\":2400},{\"t\":1705320000123,\"p\":2500.5}]\n"},
               {"/v1/prices/today", 200, now_json},
               {"/v1/prices/latest", 200,
                "{\"t\":" + std::to_string(now->Timestamp.UnixMillis()) + ",\"p\":2222.75}\n"},
           },
           [this](const std::string& target) { return Get(target); });

  // Newest day first and each day once, although the 14th has two prices.
  HttpResult days = Get("/v1/prices/days");
  EXPECT_EQ(days.body, "[\"" + now->TradingDay + "\",\"2024-01-16\",\"2024-01-14\"]\n");
}

TEST_F(ApiTest, TradesKeepGridLevelZeroOmitAnAbsentOneAndAggregate) {
  // One trade at grid level 0 and one with no level, to show that 0 is kept and NULL leaves the
  // member out. The volume is 100 + 105 = 205 and the average price (2000 + 2100) / 2 = 2050; both
  // quantities are 0.05, so a quantity-weighted mean would give the same figure.
  Sql("INSERT INTO trade_history (timestamp, trading_day, side, price, quantity, usd_value, "
      "grid_level, tx_hash, is_paper_trade, slippage_percent, gas_cost_eth) VALUES "
      "('2024-01-15T18:00:00.5Z', '2024-01-15', 'buy', 2000, 0.05, 100, 0, '0x<a&b>', true, "
      "0.01, 0.0001), "
      "('2024-01-15T19:00:00Z', '2024-01-15', 'sell', 2100, 0.05, 105, NULL, NULL, true, NULL, "
      "NULL)");
  CheckAll(this,
           {
               {"/v1/trades/day/2024-01-15", 200,
                "[{\"t\":1705341600500,\"side\":\"buy\",\"price\":2000,\"qty\":0.05,"
                "\"gridLevel\":0,\"usdValue\":100},"
                "{\"t\":1705345200000,\"side\":\"sell\",\"price\":2100,\"qty\":0.05,"
                "\"usdValue\":105}]\n"},
               {"/v1/trades/stats", 200,
                "{\"totalTrades\":2,\"buyCount\":1,\"sellCount\":1,\"totalVolume\":205,"
                "\"avgPrice\":2050,\"firstTrade\":\"2024-01-15T18:00:00.5Z\","
                "\"lastTrade\":\"2024-01-15T19:00:00Z\"}\n"},
           },
           [this](const std::string& target) { return Get(target); });

  // The full records, newest first, in their stored JSON form.
  HttpResult all = Get("/v1/trades/all");
  EXPECT_THAT(all.body, ::testing::HasSubstr("\"txHash\":\"0x\\u003ca\\u0026b\\u003e\""));
  auto parsed = json::Parse(all.body);
  ASSERT_TRUE(parsed) << all.body;
  ASSERT_EQ(parsed->size(), 2u);
  // This list runs newest first, unlike the day route above, so the sell of 19:00 precedes the buy
  // of 18:00.
  const json::Value& sell = (*parsed)[0];
  const json::Value& buy = (*parsed)[1];
  EXPECT_EQ(sell["side"], "sell");
  EXPECT_EQ(sell["timestamp"], "2024-01-15T19:00:00Z");
  EXPECT_FALSE(sell.contains("gridLevel"));
  EXPECT_FALSE(sell.contains("txHash"));
  EXPECT_EQ(buy["gridLevel"], 0);
  EXPECT_EQ(buy["tradingDay"], "2024-01-15");
}

TEST_F(ApiTest, AllTradesLimitFallsBackTo100AndHasNoUpperBound) {
  // 105 rows, five more than the default of 100, so falling back to the default and returning
  // everything give different sizes. Row i has price 2000 + i and a time i minutes after the
  // start, which makes 2105 the newest.
  Sql("INSERT INTO trade_history (timestamp, trading_day, side, price, quantity, usd_value, "
      "is_paper_trade) SELECT '2024-01-01T00:00:00Z'::timestamptz + make_interval(mins => i), "
      "'2023-12-31', 'buy', 2000 + i, 0.01, 20, true FROM generate_series(1, 105) i");
  struct Case {
    std::string query;
    size_t want;
  };
  // Zero, negative, fractional and non-numeric limits all fall back to 100. %2B7 decodes to +7 and
  // is read as 7, a limit of 500 returns all 105, and of two limits the first counts.
  const Case cases[] = {{"", 100},          {"?limit=0", 100},    {"?limit=-5", 100},
                        {"?limit=abc", 100}, {"?limit=2.5", 100},  {"?limit=500", 105},
                        {"?limit=%2B7", 7},  {"?limit=3&limit=50", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResult res = Get("/v1/trades/all" + c.query);
    auto parsed = json::Parse(res.body);
    ASSERT_TRUE(parsed && parsed->is_array()) << res.body;
    EXPECT_EQ(parsed->size(), c.want);
    EXPECT_EQ((*parsed)[0]["price"], 2105);  // newest first
  }
}

TEST_F(ApiTest, GridIsServedWithEmbeddedLevelsAndUtcMillisecondUpdateTime) {
  // Written through a session in another zone, read with the host in yet another.
  Sql("BEGIN; SET LOCAL TIME ZONE 'America/New_York'; "
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at) VALUES "
      "(1900, '[]', 1, 1, false, '2024-01-15 10:00:00-05'), "
      "(2000, '[{\"side\":\"buy\",\"index\":0,\"price\":1960.78,\"filled\":false}]', 3, 12.5, "
      "true, '2024-01-15 09:03:07.5-05'); COMMIT");
  // ctest runs these tests with the host nine hours east of UTC.
  EXPECT_NE(Time::NowUTC().Local().OffsetSeconds(), 0) << "run through ctest, which sets TZ";
  HttpResult res = Get("/v1/grid/current");
  EXPECT_EQ(res.status, 200);
  // The inactive row has the later update, 10:00 at -05 against 09:03:07.5, so the state must be
  // chosen by is_active. 09:03:07.5 at -05 is 14:03:07.500 in UTC. The stored level has no
  // quantity and is answered with 0.
  EXPECT_EQ(res.body,
            // Each level in its own member order, whatever order the database keeps.
            "{\"basePrice\":2000,\"grid\":[{\"index\":0,\"price\":1960.78,\"side\":\"buy\","
            "\"quantity\":0,\"filled\":false}],\"tradesExecuted\":3,\"totalProfit\":12.5,"
            "\"lastUpdate\":\"2024-01-15T14:03:07.500Z\"}\n");

  // A state without a centre or levels still has the object's shape.
  Sql("UPDATE grid_state SET is_active = false; "
      "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
      "is_active, updated_at) VALUES (NULL, NULL, 0, 0, true, '2024-02-01T00:00:00.123987Z')");
  // The previous state is deactivated first, so the new row is the only active one. Its .123987
  // seconds become .123: milliseconds are cut, not rounded up to .124.
  EXPECT_EQ(Get("/v1/grid/current").body,
            "{\"basePrice\":null,\"grid\":[],\"tradesExecuted\":0,\"totalProfit\":0,"
            "\"lastUpdate\":\"2024-02-01T00:00:00.123Z\"}\n");
}

TEST_F(ApiTest, SupportResistanceLatestAndHistory) {
  // Row i is i hours into the day with midpoint 2000 + i, so row 10 is the latest; it alone has no
  // average price and, 10 being even, has gridRecalculated true.
  Sql("INSERT INTO support_resistance_history (timestamp, method, lookback_days, support, "
      "resistance, midpoint, avg_price, grid_recalculated) "
      "SELECT '2024-01-01T00:00:00Z'::timestamptz + make_interval(hours => i), 'simple', 14, "
      "1900 + i, 2100 + i, 2000 + i, CASE WHEN i = 10 THEN NULL ELSE 2001 + i END, i % 2 = 0 "
      "FROM generate_series(1, 10) i");
  // The latest record writes its missing average as null, while the history below leaves the
  // member out.
  EXPECT_EQ(Get("/v1/support-resistance/latest").body,
            "{\"support\":1910,\"resistance\":2110,\"midpoint\":2010,\"avgPrice\":null,"
            "\"method\":\"simple\",\"lookbackDays\":14,\"timestamp\":\"2024-01-01T10:00:00Z\"}\n");

  HttpResult three = Get("/v1/support-resistance/history?limit=3");
  auto parsed = json::Parse(three.body);
  ASSERT_TRUE(parsed) << three.body;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0]["midpoint"], 2010);
  EXPECT_FALSE((*parsed)[0].contains("avgPrice"));
  EXPECT_EQ((*parsed)[0]["gridRecalculated"], true);
  EXPECT_EQ((*parsed)[2]["midpoint"], 2008);
  EXPECT_EQ((*parsed)[2]["avgPrice"], 2009);

  // A limit that is not a positive number, or none at all, gives the default, which covers at
  // least the ten rows stored.
  for (std::string q : {"?limit=0", "?limit=-1", "?limit=abc", ""}) {
    SCOPED_TRACE(q);
    auto all = json::Parse(Get("/v1/support-resistance/history" + q).body);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 10u);
  }
}

// A wallet that started at 10:00 with 1 ETH and 1000 USDC, bought at 10:10 (to 1.05 ETH, 900
// USDC after gas) and sold at 10:20 (to 1.0 ETH, 1010 USDC), in trading day 2024-01-14; an older
// snapshot row keeps an earlier wallet that must not be read.
constexpr const char* kWalletRows =
    "INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
    "is_active, updated_at, paper_eth_balance, paper_usdc_balance, paper_total_gas_spent, "
    "paper_trades_json, paper_start_time, paper_initial_eth, paper_initial_usdc) VALUES "
    "(1900, '[]', 0, 0, false, '2024-01-15T10:05:00Z', 5, 5, 0, '[]', '2024-01-15T10:00:00Z', "
    "1, 1000), "
    "(2000, '[]', 2, 0, true, '2024-01-15T10:20:00Z', 1.0, 1010, 0.01, "
    "'[{\"id\":1,\"timestamp\":\"2024-01-15T10:10:00Z\",\"side\":\"buy\",\"balanceAfter\":"
    "{\"eth\":1.05,\"usdc\":900}},{\"id\":2,\"timestamp\":\"2024-01-15T10:20:00Z\",\"side\":"
    "\"sell\",\"balanceAfter\":{\"eth\":1.0,\"usdc\":1010}},{\"id\":3,\"side\":\"buy\"}]', "
    "'2024-01-15T10:00:00Z', 1, 1000)";

TEST_F(ApiTest, WalletIsNullsUntilSetUpThenBalancesThenPnLAtTheLatestPrice) {
  HttpResult empty = Get("/v1/wallet");
  EXPECT_EQ(empty.status, 200);
  // Before a wallet is set up the answer is still a 200 with the whole object, each member null.
  EXPECT_EQ(empty.body,
            "{\"eth\":null,\"usdc\":null,\"gasSpentEth\":null,\"initialEth\":null,"
            "\"initialUsdc\":null,\"startTime\":null,\"runningSeconds\":null,\"buyCount\":null,"
            "\"sellCount\":null,\"price\":null,\"priceTime\":null,\"startPrice\":null,"
            "\"value\":null,\"startValue\":null,\"pnl\":null,\"pnlPercent\":null,"
            "\"hodlValue\":null,\"pnlVsHodl\":null,\"pnlVsHodlPercent\":null,"
            "\"gasSpentUsd\":null}\n");
  EXPECT_EQ(Get("/v1/wallet/history").body, "[]\n");

  Sql(kWalletRows);
  auto noPrice = json::Parse(Get("/v1/wallet").body);
  ASSERT_TRUE(noPrice);
  EXPECT_EQ((*noPrice)["eth"], 1.0);
  EXPECT_EQ((*noPrice)["usdc"], 1010);
  EXPECT_EQ((*noPrice)["startTime"], "2024-01-15T10:00:00.000Z");
  EXPECT_EQ((*noPrice)["buyCount"], 2);  // the third entry has no balances but is a buy
  EXPECT_EQ((*noPrice)["sellCount"], 1);
  // Only a lower bound, 300 days in seconds, as the figure grows with the clock.
  EXPECT_GT((*noPrice)["runningSeconds"].get<int64_t>(), 3600 * 24 * 300);
  EXPECT_TRUE((*noPrice)["price"].is_null());
  EXPECT_TRUE((*noPrice)["pnl"].is_null());

  // 1990 was in force at the start; 2100 is the latest.
  Sql("INSERT INTO price_history (timestamp, price, trading_day, source) VALUES "
      "('2024-01-15T09:59:00Z', 1990, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:00:30Z', 2010, '2024-01-14', 'coingecko'), "
      "('2024-01-15T11:00:00.25Z', 2100, '2024-01-14', 'coingecko')");
  // The wallet is worth 1.0 * 2100 + 1010 = 3110 now and was worth 1 * 1990 + 1000 = 2990 at the
  // start, a profit of 120. Holding the first balances would give 1 * 2100 + 1000 = 3100, so
  // trading is 10 ahead. Gas of 0.01 ETH is valued at the latest price, 0.01 * 2100 = 21.
  auto w = json::Parse(Get("/v1/wallet").body);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["price"], 2100);
  EXPECT_EQ((*w)["priceTime"], 1705316400250);
  EXPECT_EQ((*w)["startPrice"], 1990);
  EXPECT_EQ((*w)["startValue"], 2990);
  EXPECT_EQ((*w)["value"], 3110);
  EXPECT_EQ((*w)["pnl"], 120);
  EXPECT_DOUBLE_EQ((*w)["pnlPercent"].get<double>(), 120.0 / 2990 * 100);
  EXPECT_EQ((*w)["hodlValue"], 3100);
  EXPECT_EQ((*w)["pnlVsHodl"], 10);
  EXPECT_DOUBLE_EQ((*w)["pnlVsHodlPercent"].get<double>(), 10.0 / 3100 * 100);
  EXPECT_EQ((*w)["gasSpentEth"], 0.01);
  EXPECT_DOUBLE_EQ((*w)["gasSpentUsd"].get<double>(), 21);

  // Without an earlier price the first one after the start is the starting price.
  Sql("DELETE FROM price_history WHERE price = 1990");
  EXPECT_EQ((*json::Parse(Get("/v1/wallet").body))["startPrice"], 2010);
}

// Each point is eth * price + usdc with the balances after the last trade up to that price's time,
// beside the value of the untouched first balances. At 10:10 that is 1.05 * 2000 + 900 = 3000; at
// 10:15, 1.05 * 1900 + 900 = 2895 against 1900 + 1000 = 2900; at 10:25, after the sell, 2100 +
// 1010 = 3110 against 3100.
TEST_F(ApiTest, WalletHistoryValuesEachPriceWithTheBalancesInForceThenAndThins) {
  Sql(kWalletRows);
  Sql("INSERT INTO price_history (timestamp, price, trading_day, source) VALUES "
      "('2024-01-15T09:59:00Z', 1990, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:05:00Z', 2000, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:10:00Z', 2000, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:15:00Z', 1900, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:25:00Z', 2100, '2024-01-14', 'coingecko')");
  // Before the start: left out. At a trade's own second: its balances already count.
  EXPECT_EQ(Get("/v1/wallet/history/day/2024-01-14").body,
            "[{\"t\":1705313100000,\"value\":3000,\"hodl\":3000},"
            "{\"t\":1705313400000,\"value\":3000,\"hodl\":3000},"
            "{\"t\":1705313700000,\"value\":2895,\"hodl\":2900},"
            "{\"t\":1705314300000,\"value\":3110,\"hodl\":3100}]\n");
  // A day without prices is an empty list, but a day that does not exist in the calendar is an
  // error.
  EXPECT_EQ(Get("/v1/wallet/history/day/2024-01-20").body, "[]\n");
  EXPECT_EQ(Get("/v1/wallet/history/day/2024-02-30").status, 500);

  // 2500 prices after the last trade thin to every third one, the latest kept.
  Sql("DELETE FROM price_history; "
      "INSERT INTO price_history (timestamp, price, trading_day, source) "
      "SELECT '2024-01-15T11:00:00Z'::timestamptz + make_interval(secs => i), 2000 + i, "
      "'2024-01-14', 'coingecko' FROM generate_series(0, 2499) i");
  auto thinned = json::Parse(Get("/v1/wallet/history/day/2024-01-14").body);
  ASSERT_TRUE(thinned && thinned->is_array());
  // Rows 0, 3, 6 and so on to 2499 make 2499 / 3 + 1 = 834 points, and the last row falls on the
  // step by itself. The second point is row 3 at price 2003, worth 1.0 * 2003 + 1010.
  ASSERT_EQ(thinned->size(), 834u);
  EXPECT_EQ((*thinned)[1]["value"], 1.0 * 2003 + 1010);
  EXPECT_EQ(thinned->back()["hodl"], 2000 + 2499 + 1000);
}

TEST_F(ApiTest, DashboardPageAndHashedAssetsAreServedWithTheirCachingAndSecurityHeaders) {
  HttpResult page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("cache-control"), "no-cache");
  EXPECT_EQ(page.headers.Get("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.headers.Get("access-control-allow-origin"), "*");
  const std::string csp = page.headers.Get("content-security-policy").value_or("");
  EXPECT_THAT(csp, ::testing::HasSubstr("default-src 'self'"));
  // The semicolon is part of the match: it shows that 'self' is the only source allowed for
  // scripts.
  EXPECT_THAT(csp, ::testing::HasSubstr("script-src 'self';"));
  EXPECT_THAT(csp, ::testing::Not(::testing::HasSubstr("unsafe")));

  // Every script of the page is a file of its own, and every file it names is served.
  std::vector<std::string> assets;
  size_t at = 0;
  while ((at = page.body.find("\"/assets/", at)) != std::string::npos) {
    size_t end = page.body.find('"', at + 1);
    assets.push_back(page.body.substr(at + 1, end - at - 1));
    at = end;
  }
  EXPECT_EQ(assets.size(), 3u) << page.body;  // icon, style, script
  for (size_t s = 0; (s = page.body.find("<script", s)) != std::string::npos; ++s) {
    // Looks in the tag for a file of its own, then checks that the nine characters after it are
    // the closing tag, which leaves no room for inline code that script-src 'self' would block.
    size_t close = page.body.find('>', s);
    EXPECT_THAT(page.body.substr(s, close - s), ::testing::HasSubstr(" src=\"/assets/"));
    EXPECT_EQ(page.body.compare(close + 1, 9, "</script>"), 0) << "inline script";
  }
  const std::map<std::string, std::string> types = {
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}};
  for (const std::string& path : assets) {
    SCOPED_TRACE(path);
    HttpResult asset = Get(path);
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.headers.Get("content-type"), types.at(path.substr(path.rfind('.'))));
    // A year (31536000 seconds) without asking again works only if a changed file gets a new name,
    // which is why the page itself is no-cache and the names carry a hash.
    EXPECT_EQ(asset.headers.Get("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(asset.headers.Get("x-content-type-options"), "nosniff");
    EXPECT_FALSE(asset.body.empty());
    // The name carries a hash: "<name>-<hash>.<ext>".
    EXPECT_THAT(path, ::testing::MatchesRegex("/assets/[a-z]+-[A-Za-z0-9]{8}\\.[a-z]+"));
  }

  // A browser that takes gzip gets the script compressed; one that refuses it, the plain bytes.
  const std::string script = assets.back();
  const std::string plain = Get(script).body;
  for (std::string accept : {"gzip, deflate, br", "gzip;q=0"}) {
    SCOPED_TRACE(accept);
    RawClient client(port_);
    ASSERT_TRUE(client.Get(script, "Accept-Encoding: " + accept + "\r\n"));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    // Sent with the plain answer as well, so that a cache in between does not hand one client's
    // form to another.
    EXPECT_EQ(res->headers.Get("vary"), "Accept-Encoding");
    // Only the first case has a comma after gzip; gzip;q=0 means that the client refuses it. The
    // two bytes looked for are the gzip signature.
    if (accept.starts_with("gzip,")) {
      EXPECT_EQ(res->headers.Get("content-encoding"), "gzip");
      EXPECT_TRUE(res->body.starts_with("\x1f\x8b"));
      EXPECT_LT(res->body.size(), plain.size() / 2);
    } else {
      EXPECT_FALSE(res->headers.Has("content-encoding"));
      EXPECT_EQ(res->body, plain);
    }
  }

  // HEAD gives the GET length without a body; other methods and unknown files as anywhere.
  RawClient head(port_);
  ASSERT_TRUE(head.Send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The answer to HEAD states the page's length but no body follows, so the reader must not wait
  // for one.
  auto headRes = head.ReadResponse(true);
  ASSERT_TRUE(headRes);
  EXPECT_EQ(headRes->headers.Get("content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(headRes->headers.Get("cache-control"), "no-cache");
  // An unknown hash, the page under a file name, an empty name, and a name with a second segment,
  // which {name} does not match. /v1/ shows that the route for / takes the root alone and not the
  // paths below it.
  for (std::string path : {"/assets/main-00000000.js", "/index.html", "/assets/", "/assets",
                           "/assets/a/b.js", "/v1/"}) {
    SCOPED_TRACE(path);
    HttpResult missing = Get(path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
  }
  RawClient post(port_);
  ASSERT_TRUE(post.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
  auto postRes = post.ReadResponse();
  ASSERT_TRUE(postRes);
  EXPECT_EQ(postRes->status, 405);
  EXPECT_EQ(postRes->headers.Get("allow"), "GET, HEAD");
}

TEST_F(ApiTest, DateTheDatabaseRejectsIsA500WithItsMessageAndALogLine) {
  // The failure comes from the statement and not from the connection, so writeStoreFailure passes
  // the database's message on: the client and the log get the same text.
  HttpResult res = Get("/v1/prices/day/2024-13-45");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.Get("access-control-allow-origin"), "*");
  auto parsed = json::Parse(res.body);
  ASSERT_TRUE(parsed) << res.body;
  std::string message = (*parsed)["error"];
  EXPECT_THAT(message, ::testing::HasSubstr("2024-13-45"));
  EXPECT_THAT(logs_.OutLines(),
              ::testing::Contains("Error fetching prices for 2024-13-45: " + message));
  // The server goes on serving.
  EXPECT_EQ(Get("/v1/prices/day/2024-01-15").status, 200);
}

TEST_F(ApiTest, LineFeedInAPathValueStaysInsideTheFailureLine) {
  // The escapes decode to a line feed and then [PAPER] BUY executed. Logged as it stands, the
  // value would start a new line that reads like a separate entry.
  HttpResult res = Get("/v1/prices/day/x%0A%5BPAPER%5D%20BUY%20executed");
  EXPECT_EQ(res.status, 500);
  auto parsed = json::Parse(res.body);
  ASSERT_TRUE(parsed) << res.body;
  // The answer keeps the database's message as it is: JSON escapes it already.
  std::string message = (*parsed)["error"];
  EXPECT_THAT(message, ::testing::HasSubstr("x\n[PAPER] BUY executed"));
  // Repeats on the message the one change the log is expected to make to it, a line feed written
  // as backslash and n, so the whole line can be compared.
  std::string escaped;
  for (char c : message) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_THAT(logs_.OutLines(),
              ::testing::Contains("Error fetching prices for x\\n[PAPER] BUY executed: " + escaped));
  for (const std::string& line : logs_.OutLines()) EXPECT_FALSE(line.starts_with("[PAPER]")) << line;
}

TEST_F(ApiTest, OverlongDateIsRefusedBeforeTheQueryWithABoundedLine) {
  // Just past the bound, and about as long as a request target may be.
  for (size_t length : {repository::kMaxDayText + 1, size_t{8000}}) {
    SCOPED_TRACE(length);
    logs_.Clear();
    const std::string date(length, '7');
    for (const char* route : {"/v1/prices/day/", "/v1/trades/day/"}) {
      HttpResult res = Get(route + date);
      EXPECT_EQ(res.status, 500) << route;
      EXPECT_EQ(res.body, morva::Sprintf("{\"error\":\"invalid trading day: %d bytes long (a date "
                                         "is at most %d)\"}\n",
                                         length, repository::kMaxDayText))
          << route;
    }
    const auto lines = logs_.OutLines();
    ASSERT_EQ(lines.size(), 2u) << logs_.Out();
    for (const std::string& line : lines) {
      // The line quotes two texts, the handler's and the error's, each bounded by itself, hence
      // twice the limit.
      EXPECT_LT(line.size(), 2 * kQuoteLimit) << line;
      // "Error fetching prices for " and the date, cut with their length said.
      if (length > kQuoteLimit) {
        // The bound applies to the prefix and the date together: the prefix is 26 characters, so
        // 8000 digits are reported as 8026 bytes. Prices and trades are words of equal length, so
        // one number fits both routes.
        EXPECT_THAT(line, ::testing::HasSubstr(morva::Sprintf("... (%d bytes): ", 26 + length)));
      }
    }
  }
}

// The signed transactions, newest first: exact amounts as decimal texts, the fee once mined,
// nulls for what is not known yet, paged back with `before` and bounded by `limit` as the other
// lists. A service that never signed one answers an empty list.
TEST_F(ApiTest, TransactionsAreListedNewestFirstWithTheirFeesAndPagedBack) {
  EXPECT_EQ(Get("/v1/transactions").body, "[]\n");
  // Row i has nonce i and is a buy when i is even; rows 1 to 104 are settled, while 105 is only
  // sent and has no mining data. The gas price has 42 digits, so the fee comes out right only with
  // exact arithmetic on wide integers.
  Sql("INSERT INTO chain_transactions (intent, grid_level, side, eth_amount_wei, token_limit, "
      "tick_price, chain_id, from_address, nonce, tx_hash, raw_tx, max_fee_per_gas, "
      "max_priority_fee_per_gas, gas_limit, state, signed_at, sent_at, mined_at, settled_at, "
      "updated_at, block_number, block_hash, gas_used, effective_gas_price, last_error) "
      "SELECT 'swap-' || i, i, CASE WHEN i % 2 = 0 THEN 'buy' ELSE 'sell' END, "
      "51000000000000000, 102000000, 1960.5, 31337, '0xabc', i, '0x' || lpad(i::text, 64, '0'), "
      "'0x02f8', 30000000000, 1000000000, 250000, CASE WHEN i = 105 THEN 'sent' ELSE 'settled' "
      "END, '2024-05-10T18:00:00Z'::timestamptz + make_interval(mins => i), "
      "'2024-05-10T18:00:01.5Z'::timestamptz + make_interval(mins => i), "
      "CASE WHEN i < 105 THEN '2024-05-10T18:00:13Z'::timestamptz + make_interval(mins => i) END, "
      "CASE WHEN i < 105 THEN '2024-05-10T18:00:40Z'::timestamptz + make_interval(mins => i) END, "
      "'2024-05-10T18:01:00Z'::timestamptz + make_interval(mins => i), "
      "CASE WHEN i < 105 THEN 1000 + i END, CASE WHEN i < 105 THEN '0xb' || i END, "
      "CASE WHEN i < 105 THEN 120000 END, "
      "CASE WHEN i < 105 THEN 115792089237316195423570985008687907853269 END, NULL "
      "FROM generate_series(1, 105) i");
  auto all = json::Parse(Get("/v1/transactions").body);
  ASSERT_TRUE(all && all->is_array());
  ASSERT_EQ(all->size(), 100u);  // the lists' default limit

  const json::Value& sent = (*all)[0];
  EXPECT_EQ(sent["nonce"], 105);
  EXPECT_EQ(sent["state"], "sent");
  EXPECT_EQ(sent["kind"], "swap");
  EXPECT_EQ(sent["side"], "sell");
  EXPECT_EQ(sent["txHash"], "0x" + std::string(61, '0') + "105");
  EXPECT_EQ(sent["sentAt"], "2024-05-10T19:45:01.5Z");
  // What is not known yet is present as null here, unlike the trade list, which leaves such
  // members out.
  for (const char* key : {"minedAt", "settledAt", "blockNumber", "blockHash", "gasUsed",
                          "effectiveGasPrice", "feeWei", "feeEth", "lastError"}) {
    EXPECT_TRUE(sent[key].is_null()) << key;
  }
  // The signed bytes are stored but must not appear in the answer.
  EXPECT_FALSE(sent.contains("rawTx"));

  const json::Value& settled = (*all)[1];
  EXPECT_EQ(settled["nonce"], 104);
  EXPECT_EQ(settled["gridLevel"], 104);
  EXPECT_EQ(settled["side"], "buy");
  // Amounts in the smallest units go out as text, because many JSON readers keep numbers as
  // doubles, which are exact only up to 2^53.
  EXPECT_EQ(settled["ethAmountWei"], "51000000000000000");
  EXPECT_EQ(settled["tokenLimit"], "102000000");
  EXPECT_EQ(settled["maxFeePerGas"], "30000000000");
  EXPECT_EQ(settled["gasLimit"], 250000);
  EXPECT_EQ(settled["blockNumber"], 1104);
  EXPECT_EQ(settled["gasUsed"], "120000");
  // Exact beyond 64 bits, and beyond a double.
  EXPECT_EQ(settled["feeWei"], "13895050708477943450828518201042548942392280000");
  // The same fee, 120000 gas at the 42-digit price, divided by 10^18 and rounded to a double;
  // feeWei stays the exact figure.
  EXPECT_DOUBLE_EQ(settled["feeEth"].get<double>(), 1.3895050708477943e28);
  EXPECT_EQ(settled["signedAt"], "2024-05-10T19:44:00Z");

  struct Case {
    std::string query;
    std::vector<int64_t> nonces;  // first and last
  };
  // The cursor is an id and excludes itself: before the second entry's id, nonce 104, come 103 and
  // 102. The cases before=3 and before=1 count on ids that run from 1 in step with the nonces. A
  // limit of 500 is not cut to the default of 100.
  const Case cases[] = {
      {"?limit=3", {105, 103}},
      {"?limit=500", {105, 1}},
      {"?limit=2&before=" + std::to_string((*all)[1]["id"].get<int64_t>()), {103, 102}},
      {"?before=3", {2, 1}},
      {"?before=1", {}},
      {"?limit=2&before=x", {105, 104}},  // a malformed cursor reads from the newest
      {"?limit=2&before=-4", {105, 104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = json::Parse(Get("/v1/transactions" + c.query).body);
    ASSERT_TRUE(page && page->is_array());
    // An empty page has no front or back to compare, so it is settled before them.
    if (c.nonces.empty()) {
      EXPECT_TRUE(page->empty());
      continue;
    }
    ASSERT_FALSE(page->empty());
    EXPECT_EQ(page->front()["nonce"], c.nonces.front());
    EXPECT_EQ(page->back()["nonce"], c.nonces.back());
  }
}

// An approval of the router is listed with the swaps, by its kind: no level, side, tick price or
// ETH amount, and the allowance it grants as its tokenLimit.
TEST_F(ApiTest, AnApprovalIsListedByItsKindWithoutASwapsFields) {
  // The columns an approval has no use for are left out of the insert and must come back as nulls.
  // Here the kind is stated; the swaps in the test above do not set it and are still listed as
  // swap.
  Sql("INSERT INTO chain_transactions (kind, intent, token_limit, chain_id, from_address, nonce, "
      "tx_hash, raw_tx, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, state, signed_at, "
      "updated_at) VALUES ('approve', 'approve-0', 5000000000, 31337, '0xabc', 0, '0xa1', "
      "'0x02f8', 30000000000, 1000000000, 60000, 'signed', now(), now())");
  auto all = json::Parse(Get("/v1/transactions").body);
  ASSERT_TRUE(all && all->is_array() && all->size() == 1u) << Get("/v1/transactions").body;
  const json::Value& approval = (*all)[0];
  EXPECT_EQ(approval["kind"], "approve");
  EXPECT_EQ(approval["tokenLimit"], "5000000000");
  for (const char* key : {"gridLevel", "side", "tickPrice", "ethAmountWei"}) {
    EXPECT_TRUE(approval[key].is_null()) << key;
  }
}

// The health answer: on paper exactly its three members; live, the trading object names the chain
// and the wallet, then whatever the bot's status adds (the limits and the swaps in flight), read
// at each request.
TEST_F(ApiTest, HealthNamesLiveTradingAndTheBotsStatusOnlyWhenLive) {
  // The server asked here, before Run below, has no live trading. The keys are compared in order
  // and in full, so a trading member or another addition would fail.
  auto paper = json::Parse(Get("/health").body);
  ASSERT_TRUE(paper);
  std::vector<std::string> keys;
  for (const auto& [key, value] : paper->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "timestamp", "services"}));

  // Counts the calls of status. It is shared, since the function is copied into the server and the
  // copies must count together, and atomic, since the server calls it while serving on a thread
  // other than the test's.
  auto reads = std::make_shared<std::atomic<int>>(0);
  Trading live{.live = true, .chain_id = 31337, .wallet = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC",
               .status = [reads] {
                 json::Value v = json::Value::object();
                 // fetch_add returns the count before this call, so the first request sees 0 + 7
                 // and the second 1 + 7. Getting exactly 7 and then 8 shows one call per request,
                 // with nothing kept from the one before.
                 v["nextNonce"] = reads->fetch_add(1) + 7;
                 v["inFlight"] = json::Value::array();
                 return v;
               }};
  // The same loop connections go to the server and to the stores: the server attaches them to its
  // I/O threads, and the stores read through them there.
  std::shared_ptr<db::LoopPool> loops = NewLoopPool(*pool(), {});
  Run(std::make_unique<Server>(pool(), loops, 0, repository::NewStores(pool(), loops),
                               HttpServerOptions{}, MetricsText{}, live));
  for (int want : {7, 8}) {
    auto h = json::Parse(Get("/health").body);
    ASSERT_TRUE(h);
    const json::Value& t = (*h)["trading"];
    EXPECT_EQ(t.dump(), morva::Sprintf(R"({"mode":"live","chainId":31337,)"
                                       R"("wallet":"0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC",)"
                                       R"("nextNonce":%d,"inFlight":[]})",
                                       want));
  }
}

// Stores that fail every call, to see each handler's failure line and answer.
}  // namespace
}  // namespace morva::api

namespace morva::api {
namespace {

// A wallet whose list the trades wrote into paper_trade, in two trades, with entries of every
// kind the readers meet: trades out of time order and at one second, times with offsets and
// nanoseconds, entries with no time, no readable trade, and a price at a trade's own instant.
void StoreListedWallet(ApiTest* t, const std::shared_ptr<db::Pool>& pool) {
  (void)t;
  auto repo = repository::NewGridStateRepo(pool);
  models::GridState state;
  state.BasePrice = 2000;
  state.GridLevelsJSON = "[]";
  // These are the balances after the ninth entry below, so the state agrees with the end of its
  // list.
  state.PaperETHBalance = 1.2;
  state.PaperUSDCBalance = 640;
  state.PaperTotalGasSpent = 0.003;
  state.PaperStartTime = ParseRFC3339("2024-01-15T10:00:00Z").value();
  state.PaperInitialETH = 1;
  state.PaperInitialUSDC = 1000;
  // Builds one list entry; eth and usdc are the balances after the trade, which the wallet's
  // history is valued with. The level, prices, amounts and gas are the same in each entry. Doubled
  // braces are how fmt writes a single one.
  auto entry = [](int id, const char* at, const char* side, double eth, double usdc) {
    return fmt::format(
        R"({{"id":{},"timestamp":"{}","side":"{}","gridLevel":2,"triggerPrice":2000,)"
        R"("executionPrice":2000.4,"ethAmount":0.05,"usdcAmount":100,"slippagePercent":0.02,)"
        R"("gasCost":0.0001,"balanceAfter":{{"eth":{},"usdc":{}}}}})",
        id, at, side, eth, usdc);
  };
  // Entry 5 is 12:30 at +02:00, so 10:30 UTC and a nanosecond. Entry 6 has no time or balances, 7
  // has its id as text and no balances, and 8 has a space where the other times have a T.
  const std::string first[] = {
      entry(1, "2024-01-15T10:10:00Z", "buy", 1.05, 900),
      entry(2, "2024-01-15T10:20:00Z", "sell", 1.0, 1010),
      entry(3, "2024-01-15T10:15:00Z", "buy", 1.1, 800.5),  // written after a later one
      entry(4, "2024-01-15T10:20:00Z", "buy", 1.15, 700),   // the same second as #2
      entry(5, "2024-01-15T12:30:00.000000001+02:00", "sell", 1.12, 760),  // 10:30 UTC, 1 ns on
      R"({"id":6,"side":"buy"})",
      R"({"id":"7","timestamp":"2024-01-15T10:40:00Z","side":"sell"})",
      entry(8, "2024-01-15 23:10:00Z", "sell", 1.1, 790.25),
      entry(9, "2024-01-16T02:00:00Z", "buy", 1.2, 640),
  };
  std::string list = "[";
  for (const std::string& e : first) list += (list.size() > 1 ? "," : "") + e;
  state.PaperTradesJSON = list + "]";
  models::Trade trade;
  trade.Timestamp = ParseRFC3339("2024-01-15T10:10:00Z").value();
  trade.Side = "buy";
  trade.Price = 2000;
  trade.TxHash = "0xPAPER_1";
  trade.IsPaperTrade = true;
  auto stored = repo->SaveTrade(Context::Background(), state, trade, std::nullopt);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();

  // The next trade hands over only itself and goes on from the nine.
  state.PaperTradesJSON = "[" + entry(10, "2024-01-16T03:00:00Z", "sell", 1.15, 740) + "]";
  // Ten is the nine entries already stored and the one handed over here, although the JSON above
  // holds just that one.
  state.PaperTradeCount = 10;
  trade.TxHash = "0xPAPER_2";
  stored = repo->SaveTrade(Context::Background(), state, trade, std::nullopt);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
}

// An answer with its running time, the one figure that moves between two reads, taken out.
std::string Steady(std::string body) {
  // Erases from the name up to and including the next comma, so the rest is still joined properly;
  // this relies on another member following. An answer without the name, such as a history, comes
  // back unchanged.
  const size_t at = body.find("\"runningSeconds\":");
  if (at == std::string::npos) return body;
  return body.erase(at, body.find(',', at) + 1 - at);
}

TEST_F(ApiTest, WalletRoutesAnswerFromTheFactsBesideAListAsFromTheWholeList) {
  StoreListedWallet(this, pool());
  // Prices fall on and around the trades' times: 10:30:00 is one nanosecond before entry 5 and
  // 10:30:00.000001 is after it, and 10:20 is the very second of entries 2 and 4. 16:59:59 and
  // 17:00:00 lie on either side of a change of trading day.
  Sql("INSERT INTO price_history (timestamp, price, trading_day, source) VALUES "
      "('2024-01-15T09:59:00Z', 1990, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:05:00Z', 2000, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:15:00Z', 1950, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:20:00Z', 1900, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:30:00Z', 2050, '2024-01-14', 'coingecko'), "
      "('2024-01-15T10:30:00.000001Z', 2060, '2024-01-14', 'coingecko'), "
      "('2024-01-15T16:59:59Z', 2070, '2024-01-14', 'coingecko'), "
      "('2024-01-15T17:00:00Z', 2080, '2024-01-15', 'coingecko'), "
      "('2024-01-15T23:30:00Z', 2090, '2024-01-15', 'coingecko'), "
      "('2024-01-16T02:00:00Z', 2100, '2024-01-15', 'coingecko'), "
      "('2024-01-16T02:30:00Z', 2110, '2024-01-15', 'coingecko'), "
      "('2024-01-16T17:30:00Z', 2120, '2024-01-16', 'coingecko')");
  // All ten entries must have their facts stored at this point; otherwise the first answers could
  // already come from the list and the comparison would show nothing.
  ASSERT_EQ(morva::testing::QueryInt("SELECT COUNT(*) FROM paper_trade WHERE known"), 10);
  const std::vector<std::string> targets = {
      "/v1/wallet", "/v1/wallet/history/day/2024-01-14", "/v1/wallet/history/day/2024-01-15",
      "/v1/wallet/history/day/2024-01-16", "/v1/wallet/history/day/2024-01-13"};
  auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& target : targets) {
      HttpResult res = Get(target);
      EXPECT_EQ(res.status, 200) << target;
      out.push_back(Steady(res.body));
    }
    return out;
  };
  const std::vector<std::string> fromFacts = answers();
  // The list holds five buys (1, 3, 4, 6 and 9) and five sells. The expected 4 means that one sell
  // entry is not counted as a trade, while entry 6 counts although it has no time.
  EXPECT_THAT(fromFacts[0], ::testing::HasSubstr("\"buyCount\":5,\"sellCount\":4,"));

  // With the facts unknown, the routes read and decode the whole list, as they always did.
  Sql("UPDATE paper_trade SET known = NULL");
  EXPECT_EQ(answers(), fromFacts);
  // And so with the list kept in the row itself, as older versions kept it.
  Sql("UPDATE grid_state SET paper_trades_json = (SELECT paper_trades_json FROM "
      "grid_state_snapshot s WHERE s.id = grid_state.id), paper_trade_list = NULL, "
      "paper_trade_count = NULL WHERE is_active");
  EXPECT_EQ(answers(), fromFacts);
}

}  // namespace
}  // namespace morva::api
