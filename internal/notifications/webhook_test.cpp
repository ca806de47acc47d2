/*
 * Drives Sender against a fake HTTP server and checks three things it leaves behind: the recorded
 * requests, the counters from Stats and the captured log lines. Send echoes the message to the log
 * at once and leaves the post to run in the background, so the tests call Flush, Close or
 * WaitForRequests before they look at what the server received. The server and the log capture are
 * declared before the Sender, so they outlive it and still catch what its destructor does. Time
 * limits are wide apart, so that a slow machine does not blur the cases they separate.
 */
#include "internal/notifications/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// Matches a bracketed UTC time to the second, with the space that follows it. MatchesRegex has to
// match the entire line, so each test appends a pattern for the rest of the echo.
constexpr const char* kStamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\] )";

// An empty address turns posting off but keeps the echo. ElementsAre with one matcher also proves
// that no error line was added.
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
  // The handler is registered as "/hook" without a query, so the "/hook?via=discord" case relies
  // on the server matching the path alone.
  for (const char* p : {"/hook", "/Discord/hook", "/services/T000/B000/XXXX", "/services/T1"}) {
    server.Handle(p, FakeResponse::Text(200, "ok"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    // One server serves all the cases and keeps its request list, so each case checks for growth
    // by exactly one and then reads the last entry.
    size_t before = server.Requests().size();
    Sender sender(server.URL() + c.path, "Bot");
    sender.Send(c.msg);
    ASSERT_TRUE(sender.Flush(5s));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) + R"(\[Bot\] .*)")));
  }
}

// The default name has to appear in three places: the message prefix, the username field and the
// echo.
TEST(WebhookSenderTest, EmptyBotNameBecomesTheDefault) {
  FakeHttpServer server;
  server.Handle("/discord", FakeResponse::Text(204, ""));
  LogCapture log;
  Sender sender(server.URL() + "/discord", "");
  sender.Send("hi");
  ASSERT_TRUE(sender.Flush(5s));
  auto requests = server.Requests();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].body, R"({"content":"[MorvaGridTrader] hi","username":"MorvaGridTrader"})");
  EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) + R"(\[MorvaGridTrader\] hi)")));
}

// Only a 2xx answer delivers the message; any other (but 429, which is retried) is a failure,
// counted without a log line and without waiting for the answer's body.
TEST(WebhookSenderTest, OnlyA2xxAnswerCountsAsDelivered) {
  FakeHttpServer server;
  server.Handle("/204", FakeResponse::Text(204, ""));
  server.Handle("/404", FakeResponse::Text(404, "unknown webhook"));
  // This answer's body never finishes. A sender that read it to the end would miss the 2s limit
  // below, so the case shows that the status alone settles the result.
  FakeResponse endless = FakeResponse::EndlessBody();
  endless.status = 500;
  server.Handle("/500", endless);
  struct Case {
    const char* path;
    bool delivered;
  };
  for (const Case& c : {Case{"/204", true}, Case{"/404", false}, Case{"/500", false}}) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    Sender sender(server.URL() + c.path, "Bot");
    sender.Send("x");
    // Flush reports that the queue has been worked off, not that the posts succeeded: it is true
    // for the 404 and 500 cases too. Delivery shows in the counters.
    EXPECT_TRUE(sender.Flush(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(sender.Stats().sent, c.delivered ? 1u : 0u);
    EXPECT_EQ(sender.Stats().failed, c.delivered ? 0u : 1u);
    EXPECT_THAT(log.OutLines(), SizeIs(1));  // the message itself, and no error line
  }
}

TEST(WebhookSenderTest, FailedPostIsLoggedWithoutTheAddress) {
  // The port is taken from a server that is destroyed at the end of the inner scope, which leaves
  // a port with no listener for the refused-connection case.
  int closedPort;
  {
    FakeHttpServer gone;
    closedPort = gone.port();
  }
  FakeHttpServer server;
  server.Handle("/services/secret-token", FakeResponse::Drop());
  server.Handle("/hang/secret-token", FakeResponse::Hang());
  // Five ways for a post to fail without any HTTP status: connection refused, connection dropped,
  // no answer within post_timeout, an unknown scheme and no scheme at all. The token is in each
  // address, so any error text that quotes the address is caught.
  const std::string addresses[] = {
      "http://127.0.0.1:" + std::to_string(closedPort) + "/services/secret-token",
      server.URL() + "/services/secret-token",
      server.URL() + "/hang/secret-token",
      "htp://hooks.slack.com/services/secret-token",
      "hooks.slack.com/services/secret-token",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    LogCapture log;
    // The short timeout lets the hanging address fail well inside the 5s given to Flush.
    Sender sender(address, "Bot", SenderOptions{.post_timeout = 300ms});
    sender.Send("x");
    ASSERT_TRUE(sender.Flush(5s));
    EXPECT_EQ(sender.Stats().failed, 1u);
    auto lines = log.OutLines();
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[1], StartsWith("[CHAT ERROR] Failed to send notification: "));
    EXPECT_GT(lines[1].size(), std::string("[CHAT ERROR] Failed to send notification: ").size());
    EXPECT_THAT(lines[1], Not(HasSubstr("secret-token")));
  }
}

// The body the sender posts for "[Bot] <msg>" to a Slack-form address.
std::string SlackBody(std::string_view msg) {
  // The message is inserted without JSON escaping, so this suits plain words only. For "a" the
  // text field is `[Bot] a`, backticks included.
  return "{\"text\":\"`[Bot] " + std::string(msg) + "`\",\"username\":\"Bot\"}";
}

std::vector<std::string> Bodies(const std::vector<morva::testing::RecordedRequest>& requests) {
  std::vector<std::string> bodies;
  for (const auto& r : requests) bodies.push_back(r.body);
  return bodies;
}

// Passing nullopt leaves the Retry-After header out altogether, which is a different case from an
// empty value.
FakeResponse TooManyRequests(std::optional<std::string> retryAfter) {
  FakeResponse r = FakeResponse::Text(429, "slow down");
  if (retryAfter) r.headers.Add("Retry-After", *retryAfter);
  return r;
}

TEST(WebhookSenderTest, SendNeverWaitsAndPostsGoOutInOrder) {
  FakeHttpServer server;
  FakeResponse slow = FakeResponse::Text(204, "");
  // Each answer takes 200ms, so a Send that waited for even one of them would break the 150ms
  // limit below.
  slow.delay = 200ms;
  server.Handle("/hook", slow);
  LogCapture log;
  Sender sender(server.URL() + "/hook", "Bot");

  auto start = std::chrono::steady_clock::now();
  for (const char* msg : {"one", "two", "three", "four"}) sender.Send(msg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  // Every echo is out before the first post has been answered.
  EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) + R"(\[Bot\] one)"),
                                          MatchesRegex(std::string(kStamp) + R"(\[Bot\] two)"),
                                          MatchesRegex(std::string(kStamp) + R"(\[Bot\] three)"),
                                          MatchesRegex(std::string(kStamp) + R"(\[Bot\] four)")));
  // A lower bound, because the exact number depends on how far the background posting has got by
  // now.
  EXPECT_GE(sender.Stats().queued, 2u);

  ASSERT_TRUE(sender.Flush(5s));
  EXPECT_THAT(Bodies(server.Requests()), ElementsAre(SlackBody("one"), SlackBody("two"),
                                                     SlackBody("three"), SlackBody("four")));
  SenderStats stats = sender.Stats();
  EXPECT_EQ(stats.sent, 4u);
  EXPECT_EQ(stats.queued, 0u);
  // Close returns the number of messages left unsent. With none left it also logs nothing, so the
  // log still holds just the four echoes.
  EXPECT_EQ(sender.Close(), 0u);
  EXPECT_THAT(log.OutLines(), SizeIs(4));
}

TEST(WebhookSenderTest, RateLimitedPostWaitsAndIsRetried) {
  // The limits tell the sources of the wait apart. A Retry-After of 1 second must end before the
  // 2s cap, the two backoff cases must end before a full second, and 3600 seconds must be cut to
  // max_retry_wait, which gives 2s.
  struct Case {
    const char* name;
    std::optional<std::string> retryAfter;
    std::chrono::milliseconds minWait;
    std::chrono::milliseconds maxWait;
  } cases[] = {
      {"seconds", "1", 950ms, 1900ms},
      {"absent: the backoff", std::nullopt, 100ms, 900ms},
      {"date form: the backoff", "Wed, 21 Oct 2015 07:28:00 GMT", 100ms, 900ms},
      {"beyond the cap", "3600", 2s, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Three requests arrive for two listed answers: a, a again, then b. Counting b as sent relies
    // on the last answer being repeated.
    server.HandleSequence("/hook/tok", {TooManyRequests(c.retryAfter), FakeResponse::Text(204, "")});
    LogCapture log;
    Sender sender(server.URL() + "/hook/tok", "Bot",
                  SenderOptions{.backoff = 100ms, .max_retry_wait = 2s});
    auto start = std::chrono::steady_clock::now();
    sender.Send("a");
    sender.Send("b");
    ASSERT_TRUE(sender.Flush(10s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.minWait);
    EXPECT_LT(took, c.maxWait);
    // The retry of "a" goes out before "b", so a rate limit delays later messages but does not
    // reorder them.
    EXPECT_THAT(Bodies(server.Requests()), ElementsAre(SlackBody("a"), SlackBody("a"), SlackBody("b")));
    EXPECT_EQ(sender.Stats().sent, 2u);
    EXPECT_EQ(sender.Stats().failed, 0u);
    EXPECT_THAT(log.OutLines(), SizeIs(2));
  }
}

TEST(WebhookSenderTest, PostRateLimitedOnEveryTryIsGivenUp) {
  FakeHttpServer server;
  // max_attempts counts the first try as well: "a" uses up the three 429 answers and is given up,
  // and "b" gets the 204. A Retry-After of 0 keeps the test quick.
  server.HandleSequence("/hook/tok", {TooManyRequests("0"), TooManyRequests("0"),
                                      TooManyRequests("0"), FakeResponse::Text(204, "")});
  LogCapture log;
  Sender sender(server.URL() + "/hook/tok", "Bot", SenderOptions{.max_attempts = 3});
  sender.Send("a");
  sender.Send("b");
  ASSERT_TRUE(sender.Flush(5s));
  EXPECT_THAT(Bodies(server.Requests()),
              ElementsAre(SlackBody("a"), SlackBody("a"), SlackBody("a"), SlackBody("b")));
  auto lines = log.OutLines();
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[2], "[CHAT ERROR] Failed to send notification: rate limited (429) 3 times");
  EXPECT_EQ(sender.Stats().failed, 1u);
  EXPECT_EQ(sender.Stats().sent, 1u);
}

TEST(WebhookSenderTest, FullQueueDropsTheOldestPost) {
  FakeHttpServer server;
  FakeResponse slow = FakeResponse::Text(204, "");
  // Keeps m1 in progress while the other four messages are sent.
  slow.delay = 300ms;
  server.HandleSequence("/hook/tok", {slow, FakeResponse::Text(204, "")});
  LogCapture log;
  Sender sender(server.URL() + "/hook/tok", "Bot", SenderOptions{.queue_capacity = 2});
  sender.Send("m1");
  // m1 is in progress, so the queue holds the next two.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // With room for two, m2 and m3 fill the queue, m4 pushes out m2 and m5 pushes out m3. That
  // leaves m4 and m5, so with m1 three are sent and two dropped. The post in progress takes no
  // place in the queue and is not dropped.
  for (const char* msg : {"m2", "m3", "m4", "m5"}) sender.Send(msg);
  EXPECT_EQ(sender.Stats().queued, 2u);
  ASSERT_TRUE(sender.Flush(5s));

  EXPECT_THAT(Bodies(server.Requests()), ElementsAre(SlackBody("m1"), SlackBody("m4"), SlackBody("m5")));
  auto drops = log.OutLines();
  // Echoes and drop notices are mixed in the log, so the echoes are removed before the notices are
  // compared.
  std::erase_if(drops, [](const std::string& line) { return !line.starts_with("[CHAT ERROR]"); });
  EXPECT_THAT(drops,
              ElementsAre("[CHAT ERROR] Notification queue full - dropped oldest message (1 dropped so far)",
                          "[CHAT ERROR] Notification queue full - dropped oldest message (2 dropped so far)"));
  SenderStats stats = sender.Stats();
  EXPECT_EQ(stats.dropped, 2u);
  EXPECT_EQ(stats.sent, 3u);
}

TEST(WebhookSenderTest, CloseGivesUpOnAStuckEndpointInTime) {
  struct Case {
    const char* name;
    FakeResponse response;
  } cases[] = {
      {"answer never comes", FakeResponse::Hang()},
      {"long Retry-After", TooManyRequests("30")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Handle("/hook/secret-token", c.response);
    LogCapture log;
    Sender sender(server.URL() + "/hook/secret-token", "Bot");
    for (const char* msg : {"a", "b", "c"}) sender.Send(msg);
    ASSERT_TRUE(server.WaitForRequests(1, 5s));

    auto start = std::chrono::steady_clock::now();
    // All three count as unsent: "a", whose post was under way, and "b" and "c", still queued.
    // Close uses its whole 300ms before giving up, in the hang case as well as during the
    // 30-second retry wait.
    EXPECT_EQ(sender.Close(300ms), 3u);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    // After Close a message is still echoed but no longer queued, so the second Close has nothing
    // to report and the server sees no further request.
    sender.Send("after close");
    EXPECT_EQ(sender.Close(), 0u);

    auto lines = log.OutLines();
    // Three echoes, the summary from Close, then the echo of the late message.
    ASSERT_THAT(lines, SizeIs(5));
    EXPECT_EQ(lines[3], "[CHAT] 3 notifications not sent");
    EXPECT_THAT(lines[4], MatchesRegex(std::string(kStamp) + R"(\[Bot\] after close)"));
    EXPECT_THAT(log.Out(), Not(HasSubstr("secret-token")));
    EXPECT_EQ(server.Requests().size(), 1u);
    // Abandoned messages are reported by Close and are not counted as failed.
    EXPECT_EQ(sender.Stats().failed, 0u);
  }
}

TEST(WebhookSenderTest, DestructorAbortsAPostInProgress) {
  FakeHttpServer server;
  server.Handle("/hook", FakeResponse::Hang());
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  {
    Sender sender(server.URL() + "/hook", "Bot");
    sender.Send("x");
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
  }
  // The destructor has to abort the hanging post instead of waiting for an answer, and it reports
  // the message as not sent, as Close does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(log.OutLines(), ElementsAre(MatchesRegex(std::string(kStamp) + R"(\[Bot\] x)"),
                                          "[CHAT] 1 notifications not sent"));
}

}  // namespace
}  // namespace morva::notifications
