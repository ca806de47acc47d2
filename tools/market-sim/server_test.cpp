// The endpoints over real loopback HTTP, as the trading service's clients reach them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/http_client.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/wait.h"
#include "tools/market-sim/analytics_api.h"
#include "tools/market-sim/executions.h"
#include "tools/market-sim/market.h"
#include "tools/market-sim/router.h"
#include "tools/market-sim/scripted_path.h"
#include "tools/market-sim/spot_price_api.h"
#include "tools/market-sim/webhook_api.h"

namespace morva::marketsim {
namespace {

using ::testing::HasSubstr;
using morva::testing::ReadUntil;

// Status 0 with an empty body stands for a request that got no response.
struct Answer {
  int status;
  std::string body;
};

// The HTTP client the trading service itself uses.
class Client {
 public:
  explicit Client(uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // Sends one request and waits for its answer. Getting no response records a test failure but
  // still returns an Answer, so the caller's own expectations run too. An empty api_key leaves the
  // header out, which is how the tests provoke a 401.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& api_key = "") {
    auto request = http::NewRequest(method, base_ + target, body);
    EXPECT_TRUE(request) << request.error().message();
    if (!api_key.empty()) request->headers.Add("X-Dune-API-Key", api_key);
    if (!body.empty()) request->headers.Add("Content-Type", "application/json");
    auto response = client_.Do(Context::Background(), *request);
    EXPECT_TRUE(response) << response.error().message();
    if (!response) return {0, ""};
    return {response->status, response->body};
  }

 private:
  std::string base_;
  // The limit has to stay above the 600 ms that the slow webhook test makes this client wait.
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(10)}};
};

constexpr int64_t kStart = 1'700'000'040'000;

// The simulator's endpoints on a free port over the scripted prices 2000, 1900, 2100 and no
// generated history, with a clock the test moves.
class SimServerTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declarations: the clock value and market first, then
  // the endpoints that take them, then the router over the endpoints. The server starts last, in
  // the body, when all that its handler reaches exists.
  SimServerTest()
      : market_(std::make_unique<ScriptedPath>(std::vector<double>{2000, 1900, 2100},
                                               HistoryOptions{.days = 0}, 1, kStart),
                [this] { return now_.load(); }),
        executions_(2),
        spot_(market_),
        analytics_(market_, executions_),
        router_(spot_, analytics_, webhook_) {
    EXPECT_TRUE(http::GlobalInit());
    auto server = httpcore::LoopbackServer::Listen(
        ServeOptions(0), [this](const Request& r) { return router_.Handle(r); });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>(server_->Port());
  }

  // Atomic because the test moves the clock on its own thread while handlers read it on the
  // server's threads.
  std::atomic<int64_t> now_{kStart};
  Market market_;
  Executions executions_;
  SpotPriceApi spot_;
  AnalyticsApi analytics_;
  WebhookApi webhook_;
  Router router_;
  // Declared after the router and endpoints, so it is destroyed before them; its handler calls
  // router_ through this.
  std::unique_ptr<httpcore::LoopbackServer> server_;
  std::unique_ptr<Client> client_;
};

constexpr const char* kPriceTarget = "/api/v3/simple/price?ids=ethereum&vs_currencies=usd";

TEST_F(SimServerTest, SpotPriceServesThePathOneRequestAtATime) {
  EXPECT_EQ(client_->Send("GET", kPriceTarget).body, R"({"ethereum":{"usd":2000}})");
  Answer second = client_->Send("GET", kPriceTarget);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"ethereum":{"usd":1900}})");

  // Requests the simulator cannot price take no step of the script.
  EXPECT_EQ(client_->Send("GET", "/api/v3/simple/price?ids=bitcoin&vs_currencies=usd").status, 400);
  EXPECT_EQ(client_->Send("POST", kPriceTarget).status, 405);
  // The parameters are swapped and the price is the third of the script, so neither their order
  // nor the refused requests in between made a difference.
  EXPECT_EQ(client_->Send("GET", "/api/v3/simple/price?vs_currencies=usd&ids=ethereum").body,
            R"({"ethereum":{"usd":2100}})");
  EXPECT_EQ(client_->Send("GET", "/nothing/here").status, 404);
}

// Two requests written at once on one connection get two answers on it, in order.
TEST_F(SimServerTest, KeepsConnectionsAliveAcrossRequests) {
  // A raw socket is needed here because Client::Send waits for an answer before the next request
  // can go out.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->Port());
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string one = std::string("GET ") + kPriceTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string two = one + one;
  ASSERT_EQ(write(s, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  // Reading stops at the second price and not at the end of the stream, since a connection that is
  // kept alive stays open.
  std::string received =
      ReadUntil(s, [](const std::string& t) { return t.find("1900}}") != std::string::npos; });
  close(s);
  size_t first = received.find(R"({"ethereum":{"usd":2000}})");
  EXPECT_NE(first, std::string::npos) << received;
  // The search starts at the first body, so the status line it finds belongs to the second answer.
  EXPECT_NE(received.find("HTTP/1.1 200", first), std::string::npos) << received;
  EXPECT_THAT(received, ::testing::EndsWith(R"({"ethereum":{"usd":1900}})"));
}

TEST_F(SimServerTest, AnalyticsRunsSubmitStatusResultsOverTheServedPrices) {
  // Takes the whole script, one price a minute. With no generated history, the series then holds
  // just 2000, 1900 and 2100, and the windows of 14 days and 1 day below both cover all three.
  for (int i = 0; i < 3; ++i) {
    client_->Send("GET", kPriceTarget);
    now_ += kMinuteMs;
  }
  const std::string key = "test-key";
  const std::string simple =
      R"({"performance":"medium","sql":"SELECT MIN(price) as support FROM prices.usd )"
      R"(WHERE minute > now() - interval '14' day"})";

  // The same body is sent again below with the key, so the missing header is the only cause of
  // this 401.
  Answer unauthorised = client_->Send("POST", "/api/v1/sql/execute", simple);
  EXPECT_EQ(unauthorised.status, 401);
  EXPECT_THAT(unauthorised.body, HasSubstr("X-Dune-API-Key"));

  Answer submitted = client_->Send("POST", "/api/v1/sql/execute", simple, key);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  std::string id = json::Parse(submitted.body)->at("execution_id").get<std::string>();
  ASSERT_FALSE(id.empty());

  std::string status_target = "/api/v1/execution/" + id + "/status";
  EXPECT_EQ(client_->Send("GET", status_target, "", "").status, 401);
  // The first two polls find the run executing, the third finds it completed, and the fourth
  // checks that it stays so.
  for (const char* state : {kStateExecuting, kStateExecuting, kStateCompleted, kStateCompleted}) {
    Answer status = client_->Send("GET", status_target, "", key);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json::Parse(status.body)->at("state"), state);
  }

  Answer results = client_->Send("GET", "/api/v1/execution/" + id + "/results", "", key);
  ASSERT_EQ(results.status, 200);
  // Halfway between 1900 and 2100 is 2000, and the average is 6000 / 3 = 2000, so both figures
  // agree here. Comparing encoded text makes the order of the fields count as well.
  EXPECT_EQ(json::Encode(json::Parse(results.body)->at("result")),
            R"({"rows":[{"support":1900,"resistance":2100,"midpoint":2000,"avg_price":2000}]})");

  Answer percentile = client_->Send(
      "POST", "/api/v1/sql/execute",
      R"({"sql":"SELECT approx_percentile(price, 0.05) as support )"
      R"(WHERE minute > now() - interval '1' day"})",
      key);
  std::string pid = json::Parse(percentile.body)->at("execution_id").get<std::string>();
  EXPECT_NE(pid, id);
  // These results are fetched without any status poll for this id, and have to be there all the
  // same.
  json::Value row =
      json::Parse(client_->Send("GET", "/api/v1/execution/" + pid + "/results", "", key).body)
          ->at("result")
          .at("rows")
          .at(0);
  EXPECT_EQ(row["absolute_low"], 1900);
  EXPECT_EQ(row["absolute_high"], 2100);
  // The 5th percentile is interpolated: in the sorted prices 1900, 2000, 2100 its rank is 0.05 * 2
  // = 0.1, a tenth of the way from 1900 to 2000, so 1910.
  EXPECT_DOUBLE_EQ(row["support"].get<double>(), 1910);

  // All three carry the key, so the refusals come from the id or the body and not from the key
  // check.
  EXPECT_EQ(client_->Send("GET", "/api/v1/execution/unknown/status", "", key).status, 404);
  EXPECT_EQ(client_->Send("POST", "/api/v1/sql/execute", R"({"sql":"SELECT 1"})", key).status, 400);
  EXPECT_EQ(client_->Send("POST", "/api/v1/sql/execute", "not json", key).status, 400);
}

TEST_F(SimServerTest, WebhookPrintsDiscordAndSlackMessages) {
  morva::testing::LogCapture capture;
  Answer discord = client_->Send("POST", "/webhook/discord",
                                 R"({"content":"[Bot] Grid ready","username":"Bot"})");
  EXPECT_EQ(discord.status, 204);
  EXPECT_EQ(discord.body, "");
  EXPECT_EQ(client_->Send("POST", "/webhook", R"({"text":"`[Bot] BUY 0.1 ETH`","username":"Bot"})")
                .status,
            204);
  // A message with neither content nor text is refused. It must print nothing either, which the
  // exact comparison of the output below confirms.
  EXPECT_EQ(client_->Send("POST", "/webhook", R"({"username":"Bot"})").status, 400);
  // Sharing the prefix is not enough: the router wants the path to end or go on with a slash after
  // "/webhook".
  EXPECT_EQ(client_->Send("POST", "/webhooks", R"({"text":"x"})").status, 404);
  EXPECT_EQ(capture.Out(), "[WEBHOOK] [Bot] Grid ready\n[WEBHOOK] `[Bot] BUY 0.1 ETH`\n");
}

TEST_F(SimServerTest, SlowWebhookHoldsNoThread) {
  using namespace std::chrono_literals;
  morva::testing::LogCapture capture;
  // The webhook and router are declared before the server, whose handler refers to them, so they
  // outlive it.
  WebhookApi slowWebhook(600ms);
  Router router(spot_, analytics_, slowWebhook);
  // One serving thread: a handler that slept would stall the price request below.
  auto server = httpcore::LoopbackServer::Listen(
      ServeOptions(0, 1), [&](const Request& r) { return router.Handle(r); });
  ASSERT_TRUE(server) << server.error().message();

  // Written by the poster thread and read only after the join, so it needs no lock.
  std::chrono::steady_clock::duration webhookTook{};
  std::thread poster([&] {
    Client client((*server)->Port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Send("POST", "/webhook", R"({"text":"`[Bot] x`"})").status, 204);
    webhookTook = std::chrono::steady_clock::now() - start;
  });
  while (capture.Out().empty()) std::this_thread::sleep_for(5ms);  // the post has arrived
  auto start = std::chrono::steady_clock::now();
  // This goes to the local server through a new client, as client_ is tied to the fixture's
  // server. The webhook's answer is still being held back, so a price within 300 ms shows that the
  // single thread was free.
  EXPECT_EQ(Client((*server)->Port()).Send("GET", kPriceTarget).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  poster.join();
  // Checks that the delay really took place; without it the quick price answer above would prove
  // nothing.
  EXPECT_GE(webhookTook, 600ms);
  EXPECT_EQ(capture.Out(), "[WEBHOOK] `[Bot] x`\n");
}

}  // namespace
}  // namespace morva::marketsim
