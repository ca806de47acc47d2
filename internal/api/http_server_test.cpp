#include "internal/api/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <coroutine>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/task.h"
#include "internal/testing/raw_http_client.h"
#include "internal/platform/event.h"

namespace morva::api {
namespace {

using namespace std::chrono_literals;
using testclient::HttpGet;
using testclient::RawClient;

// What the waiting test handler saw: how many started, how many ended because their Context
// ended (client gone, server gave up) and how many were let go normally.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int cancelled = 0;
  int released = 0;
  Event release;

  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds within = 3s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, pred);
  }
};

// The event loop of this I/O thread, set as it starts: the one a suspended handler resumes on.
thread_local boost::asio::io_context* this_loop = nullptr;

// Suspends a handler until `over()` holds, looking every 2 ms on its own loop, as a database read
// waits on its connection's socket.
struct Suspended {
  std::function<bool()> over;

  bool await_ready() const { return over(); }
  void await_suspend(std::coroutine_handle<> handler) const {
    look(std::make_shared<boost::asio::steady_timer>(*this_loop), handler);
  }
  void await_resume() const {}

  void look(std::shared_ptr<boost::asio::steady_timer> timer,
            std::coroutine_handle<> handler) const {
    timer->expires_after(2ms);
    timer->async_wait([this, timer, handler](boost::system::error_code) {
      if (over()) return handler.resume();
      look(timer, handler);
    });
  }
};

Router MakeRouter(Probe& probe) {
  Router router;
  router.Handle("GET /fast", [](ResponseWriter& w, const Request&) {
    json::Value v = json::Value::object();
    v["ok"] = true;
    writeJSON(w, http::status::ok, v);
  });
  // Answers on the I/O thread without suspending, like a read served from memory.
  router.HandleAsync("GET /inline", [](ResponseWriter& w, const Request&) -> Task {
    writeJSON(w, http::status::ok, json::Value::array());
    co_return;
  });
  // Waits like a slow database read, suspended on its I/O thread: until released, or until its
  // Context ends.
  router.HandleAsync("GET /wait", [&probe](ResponseWriter& w, const Request& r) -> Task {
    {
      std::lock_guard lock(probe.mu);
      ++probe.started;
    }
    probe.cv.notify_all();
    co_await Suspended{[&probe, &r] { return probe.release.Raised() || r.ctx().Done(); }};
    {
      std::lock_guard lock(probe.mu);
      if (r.ctx().Done()) {
        ++probe.cancelled;
      } else {
        ++probe.released;
      }
    }
    probe.cv.notify_all();
    if (r.ctx().Done()) {
      writeError(w, http::status::internal_server_error, r.ctx().Err()->message());
    } else {
      writeJSON(w, http::status::ok, json::Value::array());
    }
  });
  return router;
}

// A server on a free loopback port, serving on its own thread as the process does.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(HttpServerOptions options = {}) {
    options.port = 0;
    options.on_loop_start = [](boost::asio::io_context& loop) { this_loop = &loop; };
    router_ = MakeRouter(probe_);
    server_ = std::make_unique<HttpServer>(router_, options);
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    serve_thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  Status Shutdown(std::chrono::milliseconds deadline) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deadline);
    Status st = server_->Shutdown(ctx);
    cancel();
    return st;
  }

  void TearDown() override {
    probe_.release.Raise();
    if (server_) (void)Shutdown(5s);
    if (serve_thread_.joinable()) serve_thread_.join();
    server_.reset();
  }

  Probe probe_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::thread serve_thread_;
  Status serve_result_;
};

// Loops that sleep as soon as they run out of work, and loops that poll a while first.
class ServingModeTest : public ServerTest,
                        public ::testing::WithParamInterface<std::chrono::microseconds> {};
INSTANTIATE_TEST_SUITE_P(Loops, ServingModeTest, ::testing::Values(0us, 100us),
                         [](const auto& info) {
                           return std::string(info.param.count() == 0 ? "SleepAtOnce"
                                                                      : "PollFirst");
                         });

TEST_P(ServingModeTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  HttpServerOptions options;
  options.poll_before_sleep = GetParam();
  StartServer(options);
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.ReadResponse();
  auto second = c.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"ok\":true}\n");
  EXPECT_EQ(first->headers.Get("content-type"), "application/json");
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->headers.Get("access-control-allow-origin"), "*");

  ASSERT_TRUE(c.Send("HEAD /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("content-length"), "12");

  // Requests that arrive after an answer, whole or in pieces, on the same connection.
  ASSERT_TRUE(c.Get("/fast"));
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"ok\":true}\n");
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("st: x\r\n\r\n"));
  auto pieces = c.ReadResponse();
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->status, 200);

  // An HTTP/1.0 client without keep-alive gets its answer and then the connection ends.
  RawClient old(port_);
  ASSERT_TRUE(old.Send("GET /fast HTTP/1.0\r\n\r\n"));
  auto answer = old.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(old.WaitClosed(2s));
}

// The CPU time of the whole test process, every thread included.
std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

TEST_F(ServerTest, LoopsThatPollBeforeSleepingStillSleepWhenNothingComes) {
  HttpServerOptions options;
  options.io_threads = 4;
  options.poll_before_sleep = 1ms;
  StartServer(options);
  // Work on every loop first, so that each has just run out of it.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Get("/fast"));
    ASSERT_TRUE(clients.back()->ReadResponse());
  }
  auto before = ProcessCpuTime();
  std::this_thread::sleep_for(500ms);
  // Four loops that never slept would have spent about 2 s of CPU.
  EXPECT_LT(ProcessCpuTime() - before, 100ms);
}

TEST_F(ServerTest, BadRequestsGetTheirAnswerAndTheServerGoesOnServing) {
  StartServer();
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::string big(1100 * 1024, 'a');
  const std::string headers(40 * 1024, 'h');
  const std::string target = "/" + std::string(8 * 1024, 't');
  const Case cases[] = {
      {"oversized header", "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"headers past 32 KiB", "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + headers + "\r\n\r\n",
       431},
      {"oversized body",
       "GET /fast HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       413},
      // No route takes a body, however small.
      {"any body", "GET /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 413},
      {"target past 8 KiB", "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      // Longer than the whole header may be: still the target's answer.
      {"target of a megabyte", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      // No route takes a body: any transfer coding is refused before a body is read, whatever
      // else would frame it.
      {"chunked body", "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "2\r\nab\r\n0\r\n\r\n", 400},
      {"chunked body over the limit",
       "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n",
       400},
      {"coding beside a length",
       "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"chunked not last", "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"identity", "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"garbage request line", "NOT A REQUEST\r\n\r\n", 400},
      {"unknown version", "GET /fast HTTP/7.0\r\nHost: x\r\n\r\n", 400},
      {"bad header line", "GET /fast HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    (void)client.Send(c.bytes);  // the server may stop reading once it has seen enough
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.Get("connection"), "close");
    EXPECT_TRUE(client.WaitClosed(2s));
  }
  auto ok = HttpGet(port_, "/fast");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, SlowAndIdleClientsAreClosedAtTheReadLimitWhileOthersAreServed) {
  HttpServerOptions options;
  options.read_timeout = 600ms;
  StartServer(options);

  // A slow-loris client: headers arrive a few bytes at a time and never end.
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send("GET /fast HTTP/1.1\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && slow.Send("X: y\r\n")) std::this_thread::sleep_for(100ms);
  });

  // An idle keep-alive client after one answer.
  RawClient idle(port_);
  ASSERT_TRUE(idle.Get("/fast"));
  ASSERT_TRUE(idle.ReadResponse());

  auto started = std::chrono::steady_clock::now();
  auto other = HttpGet(port_, "/fast");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  EXPECT_TRUE(slow.WaitClosed(3s));
  auto slow_closed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(idle.WaitClosed(3s));
  stop = true;
  trickle.join();
  EXPECT_LT(slow_closed, 2500ms);
}

TEST_F(ServerTest, AConnectionThatSendsNothingIsClosedAtTheFirstByteLimit) {
  HttpServerOptions options;
  options.first_byte_timeout = 200ms;
  options.read_timeout = 30s;
  StartServer(options);
  RawClient silent(port_);
  // Its first byte came in time: the rest may take up to the read limit.
  RawClient slow_start(port_);
  ASSERT_TRUE(slow_start.Send("G"));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(slow_start.Send("ET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = slow_start.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Long before the read limit.
  EXPECT_TRUE(silent.WaitClosed(10s));
}

TEST_F(ServerTest, AClientThatEndsItsSideWithItsRequestIsAnsweredAndClosedAtOnce) {
  HttpServerOptions options;
  options.read_timeout = 30s;
  StartServer(options);
  // The end of the client's side arrives with the request or just after it (as from
  // `printf ... | nc`): the answer still goes out, and the connection does not wait out the read
  // limit, whether the handler answered at once on the I/O thread or later on a worker.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(round % 2 == 0 ? "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n"
                                           : "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::microseconds(round % 4 / 2 * 500));
    client.ShutdownWrite();
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(client.WaitClosed(5s));
  }
}

// Polls `done` for up to `within`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 3s) {
  for (auto until = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnceAndCounted) {
  HttpServerOptions options;
  options.max_connections = 2;
  StartServer(options);
  RawClient idle(port_);
  RawClient busy(port_);
  ASSERT_TRUE(busy.Get("/wait"));
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.started == 1; }));
  EXPECT_EQ(server_->Connections().open, 2);

  // Accepted and closed, not left waiting in the backlog for a place.
  std::vector<std::unique_ptr<RawClient>> extra;
  for (int i = 0; i < 3; ++i) {
    extra.push_back(std::make_unique<RawClient>(port_));
    EXPECT_TRUE(extra.back()->WaitClosed(2s)) << i;
  }
  ConnectionStats stats = server_->Connections();
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.max, 2);
  EXPECT_EQ(stats.rejected, 3u);

  // The connections in place are served as ever, and a place that frees up is taken again.
  ASSERT_TRUE(idle.Get("/fast"));
  auto fast = idle.ReadResponse();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  probe_.release.Raise();
  busy.Close();
  ASSERT_TRUE(Eventually([&] { return server_->Connections().open == 1; }));
  auto again = HttpGet(port_, "/fast");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(server_->Connections().rejected, 3u);
}

TEST_F(ServerTest, OneAddressHoldingItsShareLeavesTheOthersServed) {
  HttpServerOptions options;
  options.max_connections = 16;
  options.max_per_client = 2;
  options.loopback_room = 4;
  StartServer(options);
  // 127.0.0.1 holds as many idle connections as a loopback address may: a fifth is closed at once.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(port_, 5s, "127.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return server_->Connections().open == 4; }));
  RawClient fifth(port_, 5s, "127.0.0.1");
  EXPECT_TRUE(fifth.WaitClosed(2s));
  EXPECT_EQ(server_->Connections().client_rejected, 1u);
  EXPECT_EQ(server_->Connections().rejected, 0u);

  // Another address is served meanwhile, and so are the connections in place.
  RawClient other(port_, 5s, "127.0.0.2");
  ASSERT_TRUE(other.Get("/fast"));
  auto answer = other.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(held[0]->Get("/fast"));
  ASSERT_TRUE(held[0]->ReadResponse());
}

TEST_F(ServerTest, AConnectionEndsAfterItsRequestsOrAtItsAge) {
  HttpServerOptions options;
  options.max_requests_per_connection = 5;
  options.max_connection_age = 1s;
  StartServer(options);

  RawClient counted(port_);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(counted.Get("/fast"));
    auto answer = counted.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.Get("connection").value_or(""), i < 5 ? "" : "close");
  }
  EXPECT_TRUE(counted.WaitClosed(2s));
  EXPECT_EQ(server_->Connections().ended_by_requests, 1u);

  // A client that asks every 300 ms restarts the read limit each time, but its connection is
  // closed at its age all the same, idle between two requests; so is one that asked once. A
  // request that is being answered at that age is answered, as the connection's last.
  const auto start = std::chrono::steady_clock::now();
  RawClient idle(port_);
  ASSERT_TRUE(idle.Get("/inline"));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient busy(port_);
  ASSERT_TRUE(busy.Get("/inline"));
  ASSERT_TRUE(busy.ReadResponse());
  RawClient chatty(port_);
  int answered = 0;
  while (chatty.Get("/inline") && chatty.ReadResponse()) {
    ++answered;
    if (answered == 3) {
      ASSERT_TRUE(busy.Get("/wait"));
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(answered, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(idle.WaitClosed(1s));
  probe_.release.Raise();
  auto last = busy.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->headers.Get("connection").value_or(""), "close");
  EXPECT_TRUE(busy.WaitClosed(2s));
  EXPECT_EQ(server_->Connections().ended_by_age, 3u);
}

TEST(ConnectionCapTest, KeepsRoomBelowTheOpenFileLimit) {
  struct Case {
    int configured;
    uint64_t open_files;
    int want;
  };
  const Case cases[] = {
      {0, 1'048'576, kDefaultMaxConnections},
      {100, 1'048'576, 100},
      {0, 1024, kDefaultMaxConnections},
      {5000, 1024, 1024 - kReservedDescriptors},
      {0, 256, 256 - kReservedDescriptors},
      {0, 100, 4},
      {-1, UINT64_MAX, kDefaultMaxConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} under {}", c.configured, c.open_files));
    EXPECT_EQ(ConnectionCap(c.configured, c.open_files), c.want);
  }
}

TEST_F(ServerTest, ClientThatDisconnectsCancelsItsRequestContext) {
  StartServer();
  RawClient c(port_);
  ASSERT_TRUE(c.Get("/wait"));
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.started == 1; }));
  c.Close();
  EXPECT_TRUE(probe_.WaitFor([&] { return probe_.cancelled == 1; }, 2s));
  auto ok = HttpGet(port_, "/fast");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, WaitingHandlersRunSideBySideOnTheirLoops) {
  HttpServerOptions options;
  options.io_threads = 2;
  StartServer(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Get("/wait"));
  }
  // All four are inside their handler at once; none has been let go yet.
  EXPECT_TRUE(probe_.WaitFor([&] { return probe_.started == 4; }));
  // Requests that need no handler are answered while every loop has handlers waiting.
  auto not_found = HttpGet(port_, "/nope");
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404);
  probe_.release.Raise();
  for (auto& c : clients) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  StartServer();
  RawClient idle(port_);
  ASSERT_TRUE(idle.Get("/fast"));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient busy(port_);
  ASSERT_TRUE(busy.Get("/wait"));
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.started == 1; }));

  Status shutdown_result;
  std::thread shutdown([&] { shutdown_result = Shutdown(5s); });
  EXPECT_TRUE(idle.WaitClosed(2s));
  serve_thread_.join();
  ASSERT_FALSE(serve_result_);
  EXPECT_TRUE(serve_result_.error().Is(kServerClosed));

  probe_.release.Raise();
  auto res = busy.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("connection"), "close");
  shutdown.join();
  EXPECT_TRUE(shutdown_result) << shutdown_result.error().message();
  EXPECT_EQ(probe_.released, 1);
  EXPECT_FALSE(RawClient(port_).connected());
}

TEST_F(ServerTest, ShutdownStillAnswersARequestWhoseConnectionHasNothingElsePending) {
  StartServer();
  // The second request is already buffered, so while the first runs nothing else waits on the
  // connection; the server must still be there to write the first answer.
  RawClient c(port_);
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.started == 1; }));
  Status shutdown_result;
  std::thread shutdown([&] { shutdown_result = Shutdown(3s); });
  std::this_thread::sleep_for(100ms);
  probe_.release.Raise();
  auto res = c.ReadResponse();
  shutdown.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("connection"), "close");
  EXPECT_TRUE(shutdown_result) << shutdown_result.error().message();
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadlineAndEndsTheAbandonedRequests) {
  StartServer();
  RawClient busy(port_);
  ASSERT_TRUE(busy.Get("/wait"));
  ASSERT_TRUE(probe_.WaitFor([&] { return probe_.started == 1; }));

  auto started = std::chrono::steady_clock::now();
  Status st = Shutdown(300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(probe_.WaitFor([&] { return probe_.cancelled == 1; }, 2s));
}

TEST(HttpServerListenTest, ServeReportsABindErrorWhenThePortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);

  Router router;
  HttpServerOptions options;
  options.port = port;
  HttpServer server(router, options);
  Status st = server.Serve();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kServerClosed));
  EXPECT_EQ(st.error().message(),
            fmt::format("listen tcp :{}: bind: address already in use", port));
}

TEST(HttpServerListenTest, ServeAfterShutdownReturnsTheClosedResult) {
  Router router;
  HttpServer server(router, HttpServerOptions{});
  ASSERT_TRUE(server.Shutdown(Context::Background()));
  Status st = server.Serve();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kServerClosed));
}

}  // namespace
}  // namespace morva::api
