/*
 * Exercises FakeHttpServer over real loopback connections, with two kinds of client. GetBody goes
 * through the platform HTTP client and suits tests about status, body and timing. RawExchange
 * writes bytes straight to a socket, for requests whose exact wire form matters and for answers
 * that never complete. Each test owns its server, so scripts and recorded requests never carry
 * over from one test to another.
 */
#include "internal/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/platform/http_client.h"

namespace morva::testing {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes and returns everything the server answers until it closes the connection.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a string cannot do.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With MSG_NOSIGNAL a connection already closed by the server makes send fail instead of raising
  // SIGPIPE, which would end the test process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // Ends on 0 (closed by the server) or -1 (error), keeping whatever arrived before. There is no
  // timeout, so on a hung path this blocks until the server is destroyed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A transport failure comes back as "error: ..." text, so a failed comparison shows its cause;
// `status` is then left untouched.
std::string GetBody(const FakeHttpServer& server, const std::string& path, int* status = nullptr) {
  auto req = http::NewRequest("GET", server.URL() + path);
  auto resp = http::Client(http::ClientOptions{.timeout = 5s}).Do(Context::Background(), *req);
  if (!resp) return "error: " + resp.error().message();
  if (status != nullptr) *status = resp->status;
  return resp->body;
}

TEST(FakeHttpServerTest, SequenceIsConsumedInOrderAndTheLastRepeats) {
  FakeHttpServer server;
  server.HandleSequence("/poll", {FakeResponse::Text(200, "one"), FakeResponse::Text(200, "two")});
  EXPECT_EQ(GetBody(server, "/poll"), "one");
  EXPECT_EQ(GetBody(server, "/poll"), "two");
  EXPECT_EQ(GetBody(server, "/poll"), "two");
  int status = 0;
  EXPECT_EQ(GetBody(server, "/elsewhere", &status), "not found");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(server.RequestsTo("/poll").size(), 3u);
  // Three to /poll and one to /elsewhere: a request without a script is recorded too.
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(FakeHttpServerTest, DelayHoldsTheAnswerBack) {
  FakeHttpServer server;
  FakeResponse slow = FakeResponse::Text(200, "late");
  slow.delay = 200ms;
  server.Handle("/slow", slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetBody(server, "/slow"), "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(FakeHttpServerTest, HandlerSeesTheRequest) {
  FakeHttpServer server;
  server.HandleFunc("/echo", [](const RecordedRequest& r) {
    return FakeResponse::Text(200, r.method + " " + r.query);
  });
  EXPECT_EQ(GetBody(server, "/echo?x=1"), "GET x=1");

  // No exception leaves the server's threads: the client is told what went wrong.
  server.HandleFunc("/throws", [](const RecordedRequest&) -> FakeResponse {
    throw std::runtime_error("no \"such\" row");
  });
  int status = 0;
  EXPECT_EQ(GetBody(server, "/throws", &status), R"({"error":"no \"such\" row"})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(GetBody(server, "/echo?y=2"), "GET y=2") << "the server serves on";
}

TEST(FakeHttpServerTest, RecordsRawPathQueryHeadersAndChunkedBody) {
  FakeHttpServer server;
  server.Handle("/a%2Fb/c", FakeResponse::Text(200, "ok"));
  std::string answer = RawExchange(server.port(),
                                   "POST /a%2Fb/c?q=%20x HTTP/1.1\r\n"
                                   "Host: 127.0.0.1\r\n"
                                   "X-Key:  v1 \r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n"
                                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // 15 is the length of "HTTP/1.1 200 OK".
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a%2Fb/c");
  EXPECT_EQ(seen[0].query, "q=%20x");
  EXPECT_EQ(seen[0].headers.Get("x-key"), "v1");
  // The chunks of 3 and 2 bytes are joined and their size lines dropped; the 0 chunk ends the
  // body.
  EXPECT_EQ(seen[0].body, "abcde");
}

TEST(FakeHttpServerTest, DestructorEndsHungAndEndlessConnectionsPromptly) {
  auto server = std::make_unique<FakeHttpServer>();
  server->Handle("/hang", FakeResponse::Hang());
  server->Handle("/endless", FakeResponse::EndlessBody());
  int port = server->port();
  // Starts as a value the server never sends, so the empty string expected below proves the
  // exchange ended without a byte.
  std::string hung_answer = "unset";
  std::string endless_answer;
  std::thread hung([&] { hung_answer = RawExchange(port, "GET /hang HTTP/1.1\r\n\r\n"); });
  std::thread endless([&] { endless_answer = RawExchange(port, "GET /endless HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(server->WaitForRequests(2, 5s));
  // A recorded request may not be answered yet; the pause lets the start of the endless body go
  // out before the server is destroyed.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  // Must come before the joins: both threads sit in recv until the destructor closes their
  // connections.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  hung.join();
  endless.join();
  EXPECT_EQ(hung_answer, "");
  EXPECT_NE(endless_answer.find("{\"ethereum\":"), std::string::npos);
}

}  // namespace
}  // namespace morva::testing
