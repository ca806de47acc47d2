/*
 * Runs CoinGeckoClient against a local FakeHttpServer and checks the request it sends, the price
 * it returns and the text of its errors. Most tests register an answer under kPath, call
 * GetETHPrice once or in a loop, and compare the outcome. Two of them also measure time, to show
 * that the call returns long before the client's 10-second limit. The last needs no server,
 * because it fails before anything is sent.
 */
#include "internal/external/coingecko.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/testing/fake_http_server.h"

namespace morva::external {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;
using namespace std::chrono_literals;

// The path alone, without the query, which the request test compares separately.
constexpr const char* kPath = "/api/v3/simple/price";

TEST(CoinGeckoClientTest, SendsTheExactRequest) {
  FakeHttpServer server;
  server.Handle(kPath, FakeResponse::Json(200, R"({"ethereum":{"usd":2500.5}})"));
  auto price = NewCoinGeckoClient(server.URL()).GetETHPrice(Context::Background());
  ASSERT_TRUE(price.has_value()) << price.error().message();
  EXPECT_EQ(*price, 2500.5);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kPath);
  EXPECT_EQ(seen[0].query, "ids=ethereum&vs_currencies=usd");
  // The request carries no body and none of these three headers, so a default that starts adding
  // one of them fails here.
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_FALSE(seen[0].headers.Get("Accept").has_value());
  EXPECT_FALSE(seen[0].headers.Get("Content-Type").has_value());
  EXPECT_FALSE(seen[0].headers.Get("X-Dune-API-Key").has_value());
}

// The error prefix shows how far each answer got. A missing or null price decodes to 0 and ends as
// an invalid price, while a member of the wrong kind fails in decoding. The 429 answer holds a
// good price and must still be refused. The 9 MiB of spaces fails during the fetch, before
// decoding sees it.
TEST(CoinGeckoClientTest, AnswersAndTheirOutcome) {
  struct Case {
    const char* name;
    FakeResponse response;
    double price;       // expected price when `error` is empty
    std::string error;  // expected error text, or its beginning when it ends with ": "
  } cases[] = {
      {"other coins and currencies",
       FakeResponse::Json(200, R"({"bitcoin":{"usd":60000},"ethereum":{"eur":2300,"usd":2500.5}})"),
       2500.5, ""},
      {"only the first value is read", FakeResponse::Json(200, R"({"ethereum":{"usd":3000}} trailing)"),
       3000, ""},
      {"integer price", FakeResponse::Json(200, R"({"ethereum":{"usd":2600}})"), 2600, ""},
      {"empty object", FakeResponse::Json(200, "{}"), 0, "invalid price: 0.000000"},
      {"negative", FakeResponse::Json(200, R"({"ethereum":{"usd":-1}})"), 0, "invalid price: -1.000000"},
      {"zero", FakeResponse::Json(200, R"({"ethereum":{"usd":0}})"), 0, "invalid price: 0.000000"},
      {"too large for a double", FakeResponse::Json(200, R"({"ethereum":{"usd":1e400}})"), 0,
       "decode: "},
      {"null ethereum", FakeResponse::Json(200, R"({"ethereum":null})"), 0, "invalid price: 0.000000"},
      {"null usd", FakeResponse::Json(200, R"({"ethereum":{"usd":null}})"), 0, "invalid price: 0.000000"},
      {"null body", FakeResponse::Json(200, "null"), 0, "invalid price: 0.000000"},
      {"usd as text", FakeResponse::Json(200, R"({"ethereum":{"usd":"2500"}})"), 0, "decode: "},
      {"ethereum as text", FakeResponse::Json(200, R"({"ethereum":"2500"})"), 0, "decode: "},
      {"list body", FakeResponse::Json(200, "[2500]"), 0, "decode: "},
      {"not json", FakeResponse::Text(200, "<html>rate limited</html>"), 0, "decode: "},
      {"empty body", FakeResponse::Text(200, ""), 0, "decode: "},
      {"rate limited", FakeResponse::Json(429, R"({"ethereum":{"usd":2500}})"), 0,
       "coingecko returned status 429"},
      {"server error", FakeResponse::Text(500, "oops"), 0, "coingecko returned status 500"},
      {"dropped", FakeResponse::Drop(), 0, "fetch: "},
      {"over the size cap", FakeResponse::Json(200, std::string(9 << 20, ' ')), 0, "fetch: "},
  };
  FakeHttpServer server;
  CoinGeckoClient client(server.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server and one client serve all cases; each round puts its own answer in place before
    // the call.
    server.Handle(kPath, c.response);
    auto price = client.GetETHPrice(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(price.has_value()) << price.error().message();
      EXPECT_EQ(*price, c.price);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(price.has_value());
      // Only the step's prefix is compared, as the rest is the wording of the parser or the HTTP
      // client.
      EXPECT_THAT(price.error().message(), StartsWith(c.error));
    } else {
      ASSERT_FALSE(price.has_value());
      EXPECT_EQ(price.error().message(), c.error);
    }
  }
}

// Reading this body would last until the 10-second limit. The client refuses the body of a status
// other than 200, so the call must be back within 2 seconds, a bound that leaves room for a slow
// machine.
TEST(CoinGeckoClientTest, ErrorStatusDoesNotWaitForTheBody) {
  FakeHttpServer server;
  FakeResponse endless = FakeResponse::EndlessBody();
  endless.status = 429;
  server.Handle(kPath, endless);
  auto start = std::chrono::steady_clock::now();
  auto price = CoinGeckoClient(server.URL()).GetETHPrice(Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(price.has_value());
  EXPECT_EQ(price.error().message(), "coingecko returned status 429");
}

TEST(CoinGeckoClientTest, CancellationEndsAHungExchangeAtOnce) {
  FakeHttpServer server;
  server.Handle(kPath, FakeResponse::Hang());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels only once the request has reached the server, so the test covers an exchange under
    // way and not a context cancelled beforehand.
    server.WaitForRequests(1, 5s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto price = CoinGeckoClient(server.URL()).GetETHPrice(ctx);
  // Joined before the assertions: ASSERT_FALSE returns from the test on failure, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(price.has_value());
  EXPECT_EQ(price.error().message(), "fetch: context canceled");
  // The cause must stay recognisable after the "fetch" wrapping, so callers can tell a
  // cancellation from a network failure without reading the text.
  EXPECT_TRUE(price.error().Is(kCanceled));
}

// The ftp scheme is refused while the request is built, so the error carries that step's prefix
// and not "fetch: ".
TEST(CoinGeckoClientTest, UnusableBaseAddressFailsToBuildTheRequest) {
  auto price = CoinGeckoClient("ftp://api.coingecko.com").GetETHPrice(Context::Background());
  ASSERT_FALSE(price.has_value());
  EXPECT_THAT(price.error().message(), StartsWith("build request: "));
}

}  // namespace
}  // namespace morva::external
