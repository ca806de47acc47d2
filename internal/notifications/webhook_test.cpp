#include "internal/notifications/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/testing/fake_http_server.h"
#include "internal/testing/log_capture.h"

namespace morva::notifications {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;
using morva::testing::LogCapture;
using namespace std::chrono_literals;

constexpr const char* kStamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\] )";

TEST(WebhookSenderTest, WithoutAnAddressOnlyEchoes) {
  LogCapture log;
  Sender sender("", "GridBot");
  sender.Send("Grid trader shutting down");
  EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) +
                                                       R"(\[GridBot\] Grid trader shutting down)")));
  EXPECT_TRUE(log.Err().empty());
}

TEST(WebhookSenderTest, PostsDiscordOrSlackFormByAddress) {
  struct Case {
    std::string path;
    std::string msg;
    std::string body;
  } cases[] = {
      {"/api/webhooks/discord/123/tok", "BUY filled", R"({"content":"[Bot] BUY filled","username":"Bot"})"},
      {"/hook?via=discord", "x", R"({"content":"[Bot] x","username":"Bot"})"},
      {"/Discord/hook", "x", R"({"text":"`[Bot] x`","username":"Bot"})"},
      {"/services/T000/B000/XXXX", "BUY filled", R"({"text":"`[Bot] BUY filled`","username":"Bot"})"},
      {"/services/T1", "run `status` <now> & \"go\"",
       R"({"text":"`[Bot] run `status` \u003cnow\u003e \u0026 \"go\"`","username":"Bot"})"},
  };
  FakeHttpServer server;
  server.HandleFunc("/api/webhooks/discord/123/tok", [](const auto&) { return FakeResponse::Text(204, ""); });
  for (const char* p : {"/hook", "/Discord/hook", "/services/T000/B000/XXXX", "/services/T1"}) {
    server.Handle(p, FakeResponse::Text(200, "ok"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    size_t before = server.Requests().size();
    Sender(server.URL() + c.path, "Bot").Send(c.msg);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) + R"(\[Bot\] .*)")));
  }
}

TEST(WebhookSenderTest, EmptyBotNameBecomesTheDefault) {
  FakeHttpServer server;
  server.Handle("/discord", FakeResponse::Text(204, ""));
  LogCapture log;
  Sender(server.URL() + "/discord", "").Send("hi");
  auto requests = server.Requests();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].body, R"({"content":"[MorvaGridTrader] hi","username":"MorvaGridTrader"})");
  EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) + R"(\[MorvaGridTrader\] hi)")));
}

TEST(WebhookSenderTest, AnyStatusCountsAsDelivered) {
  FakeHttpServer server;
  server.Handle("/404", FakeResponse::Text(404, "unknown webhook"));
  FakeResponse endless = FakeResponse::EndlessBody();
  endless.status = 500;
  server.Handle("/500", endless);
  for (const char* path : {"/404", "/500"}) {
    SCOPED_TRACE(path);
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    Sender(server.URL() + path, "Bot").Send("x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_THAT(log.OutLines(), SizeIs(1));
  }
}

TEST(WebhookSenderTest, FailedPostIsLoggedWithoutTheAddress) {
  int closedPort;
  {
    FakeHttpServer gone;
    closedPort = gone.port();
  }
  FakeHttpServer server;
  server.Handle("/services/secret-token", FakeResponse::Drop());
  const std::string addresses[] = {
      "http://127.0.0.1:" + std::to_string(closedPort) + "/services/secret-token",
      server.URL() + "/services/secret-token",
      "htp://hooks.slack.com/services/secret-token",
      "hooks.slack.com/services/secret-token",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    LogCapture log;
    Sender(address, "Bot").Send("x");
    auto lines = log.OutLines();
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[1], StartsWith("[CHAT ERROR] Failed to send notification: "));
    EXPECT_GT(lines[1].size(), std::string("[CHAT ERROR] Failed to send notification: ").size());
    EXPECT_THAT(lines[1], Not(HasSubstr("secret-token")));
  }
}

}  // namespace
}  // namespace morva::notifications
