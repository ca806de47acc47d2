// The network side of the REST API: an asynchronous HTTP/1.1 server (Boost.Beast) in front of a
// Router. Connections are served by a small group of I/O threads, each running an event loop of
// its own. Handlers run on the I/O thread of their connection and suspend on their database
// reads; no other thread serves a request.
// Each request's Context ends when its client disconnects, so its database query is cancelled.
//
// Limits per connection: a short wait for the first byte of a new connection, a read limit
// covering an idle keep-alive wait and the whole request (headers and body), a write limit per
// response, a cap on header size (431) and on the request target (414); no route takes a body,
// so a request with one is refused (413, or 400 for one that names a transfer coding). A
// connection ends after a number of requests and at an age, so it holds a place for a bounded
// time however often its client asks. The number of open connections is capped below the
// process's open-file limit, so clients can never take the descriptors the rest of the process
// needs, and shared out by client address (client_slots.h), so one client cannot take every
// place: a connection past either cap is accepted and closed at once, and counted.
// Shutdown stops accepting, closes idle connections and waits for running requests.
//
// Thread safety: Listen, Serve and Shutdown may be called from different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "internal/api/access.h"
#include "internal/api/connection_stats.h"
#include "internal/api/router.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::api {

// What Serve returns once Shutdown has been called: a normal end, not a failure.
extern const Error kServerClosed;

// Told about every answer the server writes: the request's route label (Request::Route;
// kUnmatchedRoute for a request that could not be read), the status, and the time from the
// request read to its answer ready. Runs on an I/O thread, so it must be quick and thread-safe.
using RequestObserver =
    std::function<void(std::string_view route, unsigned status, std::chrono::nanoseconds took)>;

struct HttpServerOptions {
  // 0 binds a free port (see HttpServer::Port).
  uint16_t port = 0;
  // Threads running the connections; 0 picks two thirds of the cores, between 2 and 16.
  int io_threads = 0;
  // Run on each I/O thread with its event loop before it serves (to set up what that thread
  // owns), and for each loop once serving has ended: on its thread after a complete Shutdown,
  // else from the destructor once the threads are gone.
  std::function<void(boost::asio::io_context&)> on_loop_start;
  std::function<void(boost::asio::io_context&)> on_loop_stop;
  // Run on an I/O thread each time its loop has run what was ready (a bounded number of
  // handlers at most), before it waits for more: to send work gathered meanwhile in one piece.
  std::function<void(boost::asio::io_context&)> on_loop_idle;
  // How long an I/O thread that has run out of work keeps looking for more, giving way to any
  // other thread that is ready to run, before it sleeps; 0 sleeps at once. Under a steady
  // stream of requests the next one is usually this close, and a thread that sleeps costs far
  // more to wake: on a virtual machine its CPU is handed to other guests meanwhile.
  std::chrono::microseconds poll_before_sleep{100};
  // Where to listen: an IP address; empty listens on every interface.
  std::string bind_address;
  // Who may read what: applied in front of the route table (access.h).
  AccessOptions access;
  // Open connections at most; 0 takes kDefaultMaxConnections. Either way ConnectionCap keeps
  // room below the open-file limit for the rest of the process.
  int max_connections = 0;
  // Of those, at most this many from one remote client, and this many places kept for loopback
  // clients, each of which may hold as many (see ClientSlots).
  int max_per_client = 32;
  int loopback_room = 64;
  // A connection is closed once it has been answered this many times, or after its answer once
  // it is this old (an idle one at that age); 0 for no limit.
  int max_requests_per_connection = 1000;
  std::chrono::seconds max_connection_age{300};
  // A new connection that has sent nothing within this is closed: an idle one must not hold
  // one of the capped places for the whole read limit.
  std::chrono::milliseconds first_byte_timeout{3'000};
  // From the connection's start (or the previous answer) to the whole request read.
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  // The request line and headers together; the target alone.
  size_t header_limit = 32 * 1024;
  size_t target_limit = 8 * 1024;
  RequestObserver observer;  // optional
};

// The number of I/O threads for the `io_threads` setting.
int IoThreadCount(int configured);

inline constexpr int kDefaultMaxConnections = 512;
// Descriptors left to the rest of the process whatever the clients do: the database pool and
// the loops' connections with their cancel requests, the outbound HTTP fetches, each event
// loop's own descriptors, standard streams.
inline constexpr int kReservedDescriptors = 192;

// The connection cap for the `max_connections` setting under an open-file limit of
// `open_files`: the setting (or the default), but never so many that fewer than
// kReservedDescriptors remain, and at least a few.
int ConnectionCap(int configured, uint64_t open_files);

class HttpServer {
 public:
  // `router` must outlive the server.
  HttpServer(const Router& router, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the bind address, or on all interfaces (IPv6 any with IPv4 mapped, or
  // IPv4 any where the host has no IPv6). Does nothing when already listening; kServerClosed
  // after Shutdown.
  Status Listen();
  // The bound port; 0 before Listen has succeeded.
  uint16_t Port() const;
  // Listens if needed, then serves until Shutdown; returns kServerClosed then, or the listen
  // error ("listen tcp :3001: bind: address already in use").
  Status Serve();
  // Stops accepting, closes idle connections and waits until every running request has been
  // answered. When `ctx` ends first, returns its error and ends the Contexts of the requests
  // still running, so their database work stops.
  Status Shutdown(const Context& ctx);

  ConnectionStats Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::api
