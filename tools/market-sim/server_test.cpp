// The endpoints over real loopback HTTP, as the trading service's clients reach them.
#include <atomic>
#include <memory>
#include <string>

#include <utility>  // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/log_capture.h"
#include "tools/market-sim/analytics_api.h"
#include "tools/market-sim/executions.h"
#include "tools/market-sim/http_server.h"
#include "tools/market-sim/market.h"
#include "tools/market-sim/router.h"
#include "tools/market-sim/scripted_path.h"
#include "tools/market-sim/spot_price_api.h"
#include "tools/market-sim/webhook_api.h"

namespace morva::marketsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using ::testing::HasSubstr;

struct Answer {
  int status;
  std::string body;
};

// One keep-alive connection, so the tests also see the server reuse it as libcurl does.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  Answer Send(http::verb method, const std::string& target, const std::string& body = "",
              const std::string& api_key = "") {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (!api_key.empty()) request.set("X-Dune-API-Key", api_key);
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream_, request);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    return {static_cast<int>(response.result_int()), response.body()};
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

constexpr int64_t kStart = 1'700'000'040'000;

// The simulator's endpoints on a free port over the scripted prices 2000, 1900, 2100 and no
// generated history, with a clock the test moves.
class SimServerTest : public ::testing::Test {
 protected:
  SimServerTest()
      : market_(std::make_unique<ScriptedPath>(std::vector<double>{2000, 1900, 2100},
                                               HistoryOptions{.days = 0}, 1, kStart),
                [this] { return now_.load(); }),
        executions_(2),
        spot_(market_),
        analytics_(market_, executions_),
        router_(spot_, analytics_, webhook_) {
    auto server = HttpServer::Listen(0, [this](const HttpRequest& r) { return router_.Handle(r); });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>(server_->Port());
  }

  std::atomic<int64_t> now_{kStart};
  Market market_;
  Executions executions_;
  SpotPriceApi spot_;
  AnalyticsApi analytics_;
  WebhookApi webhook_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Client> client_;
};

constexpr const char* kPriceTarget = "/api/v3/simple/price?ids=ethereum&vs_currencies=usd";

TEST_F(SimServerTest, SpotPriceServesThePathOneRequestAtATime) {
  EXPECT_EQ(client_->Send(http::verb::get, kPriceTarget).body, R"({"ethereum":{"usd":2000}})");
  Answer second = client_->Send(http::verb::get, kPriceTarget);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"ethereum":{"usd":1900}})");

  // Requests the simulator cannot price take no step of the script.
  EXPECT_EQ(client_->Send(http::verb::get, "/api/v3/simple/price?ids=bitcoin&vs_currencies=usd").status, 400);
  EXPECT_EQ(client_->Send(http::verb::post, kPriceTarget).status, 405);
  EXPECT_EQ(client_->Send(http::verb::get, "/api/v3/simple/price?vs_currencies=usd&ids=ethereum").body,
            R"({"ethereum":{"usd":2100}})");
  EXPECT_EQ(client_->Send(http::verb::get, "/nothing/here").status, 404);
}

TEST_F(SimServerTest, AnalyticsRunsSubmitStatusResultsOverTheServedPrices) {
  for (int i = 0; i < 3; ++i) {
    client_->Send(http::verb::get, kPriceTarget);
    now_ += kMinuteMs;
  }
  const std::string key = "test-key";
  const std::string simple = R"({"performance":"medium","sql":"SELECT MIN(price) as support FROM prices.usd WHERE minute > now() - interval '14' day"})";

  Answer unauthorised = client_->Send(http::verb::post, "/api/v1/sql/execute", simple);
  EXPECT_EQ(unauthorised.status, 401);
  EXPECT_THAT(unauthorised.body, HasSubstr("X-Dune-API-Key"));

  Answer submitted = client_->Send(http::verb::post, "/api/v1/sql/execute", simple, key);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  std::string id = json::Parse(submitted.body)->at("execution_id").get<std::string>();
  ASSERT_FALSE(id.empty());

  std::string status_target = "/api/v1/execution/" + id + "/status";
  EXPECT_EQ(client_->Send(http::verb::get, status_target, "", "").status, 401);
  for (const char* state : {kStateExecuting, kStateExecuting, kStateCompleted, kStateCompleted}) {
    Answer status = client_->Send(http::verb::get, status_target, "", key);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json::Parse(status.body)->at("state"), state);
  }

  Answer results = client_->Send(http::verb::get, "/api/v1/execution/" + id + "/results", "", key);
  ASSERT_EQ(results.status, 200);
  EXPECT_EQ(json::Encode(json::Parse(results.body)->at("result")),
            R"({"rows":[{"support":1900,"resistance":2100,"midpoint":2000,"avg_price":2000}]})");

  Answer percentile = client_->Send(
      http::verb::post, "/api/v1/sql/execute",
      R"({"sql":"SELECT approx_percentile(price, 0.05) as support WHERE minute > now() - interval '1' day"})",
      key);
  std::string pid = json::Parse(percentile.body)->at("execution_id").get<std::string>();
  EXPECT_NE(pid, id);
  json::Value row = json::Parse(client_->Send(http::verb::get, "/api/v1/execution/" + pid + "/results", "", key).body)
                        ->at("result")
                        .at("rows")
                        .at(0);
  EXPECT_EQ(row["absolute_low"], 1900);
  EXPECT_EQ(row["absolute_high"], 2100);
  EXPECT_DOUBLE_EQ(row["support"].get<double>(), 1910);

  EXPECT_EQ(client_->Send(http::verb::get, "/api/v1/execution/unknown/status", "", key).status, 404);
  EXPECT_EQ(client_->Send(http::verb::post, "/api/v1/sql/execute", R"({"sql":"SELECT 1"})", key).status, 400);
  EXPECT_EQ(client_->Send(http::verb::post, "/api/v1/sql/execute", "not json", key).status, 400);
}

TEST_F(SimServerTest, WebhookPrintsDiscordAndSlackMessages) {
  testing::LogCapture capture;
  Answer discord = client_->Send(http::verb::post, "/webhook/discord",
                                 R"({"content":"[Bot] Grid ready","username":"Bot"})");
  EXPECT_EQ(discord.status, 204);
  EXPECT_EQ(discord.body, "");
  EXPECT_EQ(client_->Send(http::verb::post, "/webhook", R"({"text":"`[Bot] BUY 0.1 ETH`","username":"Bot"})")
                .status,
            204);
  EXPECT_EQ(client_->Send(http::verb::post, "/webhook", R"({"username":"Bot"})").status, 400);
  EXPECT_EQ(client_->Send(http::verb::post, "/webhooks", R"({"text":"x"})").status, 404);
  EXPECT_EQ(capture.Out(), "[WEBHOOK] [Bot] Grid ready\n[WEBHOOK] `[Bot] BUY 0.1 ETH`\n");
}

}  // namespace
}  // namespace morva::marketsim
