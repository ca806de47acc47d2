// A real HTTP/1.1 server on 127.0.0.1 for tests of outbound clients. Each path answers with a
// scripted response (or a sequence of them for repeated calls); every request is recorded.
// Faults are part of the script: a delay, an answer that never comes, a body that never ends, a
// connection dropped without an answer. Each connection gets one answer and is then closed.
// Served by the HTTP server core the market simulator ships on (internal/httpcore), whose reply
// a FakeResponse is.
//
//   FakeHttpServer server;
//   server.Handle("/api/v3/simple/price", FakeResponse::Json(200, R"({"ethereum":{"usd":1}})"));
//   client.Get(server.URL() + "/api/v3/simple/price?...");
//   EXPECT_EQ(server.RequestsTo("/api/v3/simple/price").size(), 1);
//
// Thread-safe; the destructor ends every connection (hung ones included) and joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpcore/server.h"

namespace morva::testing {

// A scripted answer: the core's reply (status, headers, body, delay, fault) with the shapes the
// tests ask for most.
struct FakeResponse : httpcore::Reply {
  static FakeResponse Json(int status, std::string body);
  static FakeResponse Text(int status, std::string body);
  // Read the request and never answer (until the server is destroyed).
  static FakeResponse Hang();
  // The headers (announcing a longer body) and the start of a JSON answer, then the connection
  // stays open and trickles.
  static FakeResponse EndlessBody();
  // Close the connection without any answer: a transport failure for the client.
  static FakeResponse Drop();
};

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, not decoded: "/execution/a%2Fb/status"
  std::string query;  // raw text after '?', empty without one
  Headers headers;     // in the order sent
  std::string body;
};

class FakeHttpServer {
 public:
  using HandlerFunc = std::function<FakeResponse(const RecordedRequest&)>;

  // Binds 127.0.0.1 on a free port and starts serving. Aborts the test process when it cannot.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // Every request to `path` (any method) gets `response`. Replaces an earlier script for it.
  void Handle(const std::string& path, FakeResponse response);
  // Requests to `path` take the responses in order; the last one repeats once the rest are used.
  void HandleSequence(const std::string& path, std::vector<FakeResponse> responses);
  // The answer is computed from the request.
  void HandleFunc(const std::string& path, HandlerFunc handler);
  // Paths without a script get 404 "not found".

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  // Blocks until at least `n` requests have been recorded or `timeout` passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Script {
    std::deque<FakeResponse> queue;  // never empty for a sequence
    HandlerFunc func;
  };

  // Records the request and picks its scripted answer.
  FakeResponse Answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // request recorded
  std::map<std::string, Script> scripts_;
  std::vector<RecordedRequest> requests_;
  // Last, so it goes first: no handler runs once the rest is being torn down.
  std::unique_ptr<httpcore::LoopbackServer> server_;
};

}  // namespace morva::testing
