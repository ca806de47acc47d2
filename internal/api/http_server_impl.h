// What the HTTP server and its connections share, inside internal/api only: the server's state
// (HttpServer::Impl) and the Asio types both sides are written in.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/api/client_slots.h"
#include "internal/api/http_server.h"
#include "internal/platform/event.h"

namespace morva::api {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
// Each I/O thread runs an event loop of its own, and a connection stays on one loop for its
// whole life, so its handlers never run concurrently and need no strand.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using SteadyClock = std::chrono::steady_clock;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

class Session;

struct HttpServer::Impl {
  Impl(const Router& r, HttpServerOptions o);

  // Ends what the loops' owner keeps on them (on_loop_stop), once per loop.
  void LeaveLoops(bool on_own_threads);

  // Runs `loop` until it stops, with the on_loop_idle calls and the polling before sleep.
  void RunLoop(net::io_context& loop);
  // Polls `loop` for up to options.poll_before_sleep; true when a handler ran.
  bool pollBeforeSleep(net::io_context& loop) const;
  void doAccept();
  void onAccept(const beast::error_code& ec, Socket socket, size_t loop);
  void Register(Session* s, std::weak_ptr<Session> w);
  // Also gives back the client's place.
  void Unregister(Session* s, const net::ip::address& client);
  bool Stopping() const { return stopping.load(std::memory_order_acquire); }
  void StopIO();

  const Router& router;
  const HttpServerOptions options;
  const Access access;
  const int io_thread_count;
  const int max_connections;
  // The cap's places, by client; a session holds one from its accept to its end.
  ClientSlots slots;
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> client_rejected{0};
  std::atomic<uint64_t> ended_by_age{0};
  std::atomic<uint64_t> ended_by_requests{0};

  // Guards the fields below it; the session count is what Shutdown waits on.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool listening = false;
  bool serving = false;
  uint16_t bound_port = 0;

  std::atomic<bool> stopping{false};
  Event closed;  // raised by Shutdown: Serve returns
  Context base_ctx = Context::Background();
  std::vector<Context> loop_ctxs;  // one per loop, children of base_ctx
  CancelFunc cancel_all;

  std::vector<std::unique_ptr<net::io_context>> loops;
  size_t next_loop = 0;  // the acceptor's only
  bool loops_left = false;
  // Keeps each loop running while the server serves, with or without connections on it.
  std::vector<net::executor_work_guard<Executor>> loops_busy;
  Acceptor acceptor;
  Timer retry_timer;
  std::vector<std::thread> io_threads;
};

}  // namespace morva::api
