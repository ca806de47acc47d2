/*
 * Sends requests through Client to a FakeHttpServer and checks both ends: the response or error
 * the caller gets, and the requests the server recorded. A path gets its answer through Handle
 * before the request goes out, and RequestsTo or Requests is read afterwards. Timing tests pair a
 * hanging or endless answer with a time limit or a context and bound the elapsed time. The helpers
 * for URLs, methods and path segments are checked from tables, without a server.
 */
#include "internal/platform/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/testing/fake_http_server.h"

namespace morva::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;
using namespace std::chrono_literals;

// A rejected URL is recorded as a non-fatal failure and an empty Request is returned, because
// ASSERT macros cannot be used in a function that returns a value.
Request Get(const std::string& url) {
  auto req = NewRequest("GET", url);
  EXPECT_TRUE(req.has_value()) << url;
  return req.value_or(Request{});
}

TEST(HttpClientTest, SendsOnlyTheHeadersItIsGivenAndReturnsTheAnswer) {
  FakeHttpServer server;
  FakeResponse answer = FakeResponse::Json(201, R"({"ok":true})");
  answer.headers.Add("X-Trace", "abc");
  server.Handle("/v1/thing", answer);

  Request req = Get(server.URL() + "/v1/thing?a=1&b=two");
  req.headers = {{"X-Api-Key", "k1"}};
  Client client(ClientOptions{.timeout = 5s});
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  // The header was added as "X-Trace" and is looked up in lower case, so response header lookup
  // has to ignore case.
  EXPECT_EQ(resp->headers.Get("x-trace"), "abc");
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");

  auto seen = server.RequestsTo("/v1/thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "a=1&b=two");
  EXPECT_EQ(seen[0].headers.Get("X-Api-Key"), "k1");
  // The request set only X-Api-Key; the User-Agent comes from the client itself.
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "morva-grid-trader");
  EXPECT_FALSE(seen[0].headers.Get("Accept").has_value());
  EXPECT_FALSE(seen[0].headers.Get("Content-Type").has_value());
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(HttpClientTest, PostsTheBodyUnchangedWithoutExpectContinue) {
  FakeHttpServer server;
  server.Handle("/hook", FakeResponse::Text(204, ""));
  std::string body(5000, 'x');  // large enough that libcurl would otherwise ask "Expect:"
  // Quotes, angle brackets and an ampersand would show up as a difference if anything on the way
  // escaped the body.
  body += "\"<&>\"";
  auto req = NewRequest("POST", server.URL() + "/hook", body);
  ASSERT_TRUE(req.has_value());
  req->headers = {{"Content-Type", "application/json"}};
  auto resp = Client(ClientOptions{.timeout = 5s}).Do(Context::Background(), *req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  auto seen = server.RequestsTo("/hook");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].headers.Get("Expect").has_value());
}

TEST(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  FakeHttpServer server;
  server.Handle("/boom", FakeResponse::Text(500, "broken"));
  auto resp = Client().Do(Context::Background(), Get(server.URL() + "/boom"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "broken");
}

TEST(HttpClientTest, OverallTimeLimitEndsSilentAndEndlessAnswers) {
  FakeHttpServer server;
  server.Handle("/silent", FakeResponse::Hang());
  server.Handle("/endless", FakeResponse::EndlessBody());
  // The limit covers the whole exchange: "/silent" never answers, while "/endless" keeps data
  // flowing, so a limit on idle time alone would not end it.
  Client client(ClientOptions{.timeout = 300ms});
  for (const char* path : {"/silent", "/endless"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(Context::Background(), Get(server.URL() + path));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().message(), HasSubstr("timed out"));
    // The client's own limit must stay distinguishable from an expired context, which is what
    // kDeadlineExceeded stands for.
    EXPECT_FALSE(resp.error().Is(kDeadlineExceeded));
    // The lower bound sits a little under the 300 ms limit and catches a request that fails at
    // once for another reason; the upper bound leaves room for a slow machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(HttpClientTest, CancellationAbortsAtOnceWithTheContextError) {
  FakeHttpServer server;
  server.Handle("/silent", FakeResponse::Hang());
  server.Handle("/endless", FakeResponse::EndlessBody());
  // At 30 s the client's own limit cannot be what ends a request within the bounds checked below.
  Client client(ClientOptions{.timeout = 30s});
  for (const char* path : {"/silent", "/endless"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::chrono::steady_clock::time_point cancelled_at;
    // Counted before the request can arrive: counted in the thread, a fast request would be
    // counted too and the wait would run its whole 5 s.
    size_t seen_before = server.Requests().size();
    // The closure holds its own copy of cancel but refers to the other locals, so the thread must
    // be joined before this pass of the loop ends.
    std::thread canceller([&, cancel = cancel] {
      server.WaitForRequests(seen_before + 1, 5s);
      // Gives the client time to be waiting on the answer, or reading it, when the cancellation
      // comes.
      std::this_thread::sleep_for(50ms);
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    });
    auto resp = client.Do(ctx, Get(server.URL() + path));
    // Taken before the join, so the time the thread needs to finish is not counted as the client's
    // delay.
    auto returned_at = std::chrono::steady_clock::now();
    // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process. The join also makes cancelled_at readable here
    // without a data race.
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kCanceled)) << resp.error().message();
    EXPECT_EQ(resp.error().message(), "context canceled");
    EXPECT_LT(returned_at - cancelled_at, 100ms);
  }
}

TEST(HttpClientTest, ContextDeadlineAndEarlierCancellation) {
  FakeHttpServer server;
  server.Handle("/silent", FakeResponse::Hang());
  Client client(ClientOptions{.timeout = 30s});

  auto [deadline_ctx, cancel_deadline] = Context::WithTimeout(Context::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(deadline_ctx, Get(server.URL() + "/silent"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "context deadline exceeded");
  // Cancelled only now, so that nothing but the 150 ms deadline can have ended the request above.
  cancel_deadline();

  // A context that has already ended sends nothing at all.
  auto [done_ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The deadline request above may already be counted, so the check compares with this count and
  // not with zero.
  size_t before = server.Requests().size();
  resp = client.Do(done_ctx, Get(server.URL() + "/silent"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kCanceled));
  // A request sent by mistake gets time to reach the server before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(HttpClientTest, BodyOverTheCapFails) {
  FakeHttpServer server;
  server.Handle("/small", FakeResponse::Text(200, std::string(1000, 'a')));
  server.Handle("/big", FakeResponse::Text(200, std::string(1001, 'a')));
  // The cap is inclusive: 1000 bytes pass and 1001 fail.
  Client client(ClientOptions{.timeout = 5s, .max_body_bytes = 1000});
  auto ok = client.Do(Context::Background(), Get(server.URL() + "/small"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body.size(), 1000u);
  auto big = client.Do(Context::Background(), Get(server.URL() + "/big"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "response body exceeds 1000 bytes");
}

TEST(HttpClientTest, UnwantedBodyIsNotRead) {
  FakeHttpServer server;
  FakeResponse endless = FakeResponse::EndlessBody();
  endless.status = 429;
  server.Handle("/limited", endless);
  Request req = Get(server.URL() + "/limited");
  // For status 429 this returns false, so the client must finish without the body. Reading it
  // would never end and would run into the 5 s limit, failing both the 2 s bound and the has_value
  // check.
  req.want_body = [](int status) { return status == 200; };
  auto start = std::chrono::steady_clock::now();
  auto resp = Client(ClientOptions{.timeout = 5s}).Do(Context::Background(), req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 429);
  EXPECT_TRUE(resp->body.empty());
}

TEST(HttpClientTest, RedirectsAreNeverFollowed) {
  FakeHttpServer server;
  server.Handle("/target", FakeResponse::Text(200, "arrived"));
  Client client(ClientOptions{.timeout = 5s});
  // By convention 303 turns a POST into a GET, while 307 and 308 repeat the method and body at the
  // new address, so following those would pass the body on.
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    FakeResponse moved = FakeResponse::Text(code, "moved");
    moved.headers.Add("Location", server.URL() + "/target");
    // Registers "/from" again on each pass; the status check below relies on the latest answer
    // being the one served.
    server.Handle("/from", moved);
    Request req = Get(server.URL() + "/from");
    req.method = "POST";
    req.body = "balances";
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, code);
    EXPECT_EQ(resp->body, "moved");
    EXPECT_EQ(resp->headers.Get("Location"), server.URL() + "/target");
  }
  // Checked once after the loop, so it covers all five codes.
  EXPECT_TRUE(server.RequestsTo("/target").empty());
}

// True only for plain http to a host that is not loopback. Loopback covers 127.x.x.x addresses,
// [::1] and localhost in either case; https and text that is not a URL give false.
TEST(HttpClientTest, InClearToAnotherHost) {
  struct Case {
    const char* url;
    bool inClear;
  } cases[] = {
      {"http://api.example.com/v1", true},   {"HTTP://10.0.0.5:8080/hook", true},
      {"http://[2001:db8::1]/x", true},      {"http://127.0.0.1:9000/api/v1", false},
      {"http://127.8.9.10/x", false},        {"http://localhost:3000/x", false},
      {"http://LocalHost/x", false},         {"http://[::1]:8080/x", false},
      {"https://api.example.com/v1", false}, {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InClearToAnotherHost(c.url), c.inClear) << c.url;
}

TEST(HttpClientTest, TransportFailuresDescribeTheProblemWithoutTheAddress) {
  int closed_port;
  {
    // The port is read while this server lives and used after the inner scope has destroyed it, so
    // the connection attempt finds no listener.
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  FakeHttpServer server;
  server.Handle("/drop", FakeResponse::Drop());
  // The wanted texts are fragments of the transport's message; "onnect" matches with either a
  // capital or a small first letter.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/secret-token", "onnect"},
      {server.URL() + "/drop?token=secret-token", "Empty reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = Client(ClientOptions{.timeout = 5s}).Do(Context::Background(), Get(c.url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().message(), HasSubstr(c.want));
    // Paths and queries can carry credentials and error messages tend to end up in logs, so
    // neither part may be repeated in the message.
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("secret-token")));
  }
}

// For malformed URLs only the "invalid URL: " prefix is required, leaving the reason after it free
// to change. Scheme and method errors do quote the offending part, but no message may contain the
// path.
TEST(HttpClientTest, NewRequestRejectsWhatCannotBeSent) {
  struct Case {
    std::string method;
    std::string url;
    std::string want;
  } cases[] = {
      {"GET", "ftp://example.com/secret-token", "unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/secret-token", "unsupported protocol scheme \"file\""},
      {"GET", "example.com/secret-token", "invalid URL: "},
      {"GET", "", "invalid URL: "},
      {"GET", "http://exa mple.com/secret-token", "invalid URL: "},
      {"GET", "http://", "invalid URL: "},
      {"GE T", "http://example.com/", "invalid method \"GE T\""},
      {"", "http://example.com/", "invalid method \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto req = NewRequest(c.method, c.url);
    ASSERT_FALSE(req.has_value());
    EXPECT_THAT(req.error().message(), HasSubstr(c.want));
    EXPECT_THAT(req.error().message(), Not(HasSubstr("secret-token")));
  }
  EXPECT_TRUE(NewRequest("POST", "https://api.example.com/api/v1/sql/execute").has_value());
  // A bracketed IPv6 host with a port is valid, and the colons inside the brackets must not be
  // taken for the port separator.
  EXPECT_TRUE(NewRequest("GET", "http://[::1]:8080/x?y=z").has_value());
}

// Dots are escaped although URLs allow them, since a segment of ".." would otherwise climb a
// level. A percent sign is escaped too, so "%2F" becomes "%252F" and decodes back to the same id,
// and non-ASCII text is escaped byte by byte.
TEST(HttpClientTest, EscapePathSegmentKeepsTheIdInOneSegment) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"01HXYZ-abc_9~", "01HXYZ-abc_9~"},
      {"../../x", "%2E%2E%2F%2E%2E%2Fx"},
      {"..", "%2E%2E"},
      {"a?b#c d", "a%3Fb%23c%20d"},
      {"%2F", "%252F"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morva::http
