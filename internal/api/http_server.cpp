#include "internal/api/http_server.h"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/api/task.h"
#include "internal/api/wire.h"
#include "internal/platform/event.h"

namespace morva::api {

const Error kServerClosed = Error::Sentinel("http: Server closed");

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

int IoThreadCount(int configured) {
  if (configured > 0) return configured;
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  // Each loop serves its connections and drives its own database connections. Measured on 15
  // cores with the database and the clients on the same machine, loops that poll before they
  // sleep: 10 served within a tenth of what 12 did, at a third of their 99th-percentile latency
  // (0.6-0.7 ms against 1.1-2.8 ms), and 8 a fifth less; the cores left over are the
  // database's and the clients'.
  return std::clamp(cores * 2 / 3, 2, 16);
}

int ConnectionCap(int configured, uint64_t open_files) {
  // A cap this low serves almost no one, but a process under such a limit cannot do better.
  constexpr int kFewest = 4;
  const int wanted = configured > 0 ? configured : kDefaultMaxConnections;
  const uint64_t room = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 0;
  if (room < static_cast<uint64_t>(wanted)) return std::max(kFewest, static_cast<int>(room));
  return wanted;
}

namespace {

class Session;

// The soft open-file limit of the process now.
uint64_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

// How long a connection that is closing after its answer keeps reading (and discarding) what
// the client still sends, so the client reads the answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// The size of one read while lingering.
constexpr size_t kSmallRead = 4096;
// A session buffer that grew past this for one large request is released afterwards.
constexpr size_t kKeepBufferCapacity = 64 * 1024;
// At most this many handlers run between two on_loop_idle calls.
constexpr int kHandlersBeforeIdle = 64;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool isHttpParseError(const beast::error_code& ec) {
  return &ec.category() == &make_error_code(http::error::bad_method).category();
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Router& r, HttpServerOptions o)
      : router(r),
        options(std::move(o)),
        io_thread_count(IoThreadCount(options.io_threads)),
        max_connections(ConnectionCap(options.max_connections, openFileLimit())),
        loops(makeLoops(io_thread_count)),
        acceptor(loops.front()->get_executor()),
        retry_timer(acceptor.get_executor()),
        workers(static_cast<size_t>(std::max(1, options.workers))) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    base_ctx = ctx;
    cancel_all = cancel;
    // Request contexts hang off their loop's context rather than the server's one, so that the
    // loops do not contend for one lock with every request.
    for (size_t i = 0; i < loops.size(); ++i) loop_ctxs.push_back(Context::WithCancel(ctx).first);
  }

  static std::vector<std::unique_ptr<net::io_context>> makeLoops(int n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }
  // Ends what the loops' owner keeps on them (on_loop_stop), once per loop.
  void LeaveLoops(bool on_own_threads);

  // Runs `loop` until it stops, with the on_loop_idle calls and the polling before sleep.
  void RunLoop(net::io_context& loop);
  // Polls `loop` for up to options.poll_before_sleep; true when a handler ran.
  bool pollBeforeSleep(net::io_context& loop) const;
  void doAccept();
  void onAccept(const beast::error_code& ec, Socket socket, size_t loop);
  void Register(Session* s, std::weak_ptr<Session> w);
  void Unregister(Session* s);
  bool Stopping() const { return stopping.load(std::memory_order_acquire); }
  void StopIO();

  const Router& router;
  const HttpServerOptions options;
  const int io_thread_count;
  const int max_connections;
  // Sessions alive; only the acceptor adds one, so a check against the cap stays true until it
  // has.
  std::atomic<int> open_sessions{0};
  std::atomic<uint64_t> rejected{0};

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
  net::thread_pool workers;
  std::vector<std::thread> io_threads;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, Socket socket, const Context& loop_ctx)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
        loop_ctx_(loop_ctx) {}
  ~Session() { server_.Unregister(this); }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->awaitFirstByte(); });
  }

  // From Shutdown: a connection waiting for its next request is closed; one in the middle of a
  // request is left to finish (and closes after its answer).
  void CloseIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      bool idle_read = self->phase_ == Phase::kReading && self->buffer_.size() == 0 &&
                       self->parser_ && !self->parser_->got_some();
      if (idle_read || self->phase_ == Phase::kAwaitingFirst ||
          self->phase_ == Phase::kAwaitingNext) {
        self->close();
      }
    });
  }

 private:
  enum class Phase {
    kAwaitingFirst,
    kReading,
    kHandling,
    kWriting,
    kAwaitingNext,
    kLingering,
    kClosed
  };

  // A connection that sends nothing holds a place under the cap: it gets the short first-byte
  // limit, and the read limit (counted from the start) only once bytes have come.
  void awaitFirstByte() {
    const SteadyClock::time_point started = SteadyClock::now();
    armTimer(std::min(server_.options.first_byte_timeout, server_.options.read_timeout));
    socket_.async_wait(Socket::wait_read, [self = shared_from_this(), started](beast::error_code ec) {
      if (self->phase_ != Phase::kAwaitingFirst) return;
      if (ec) return self->close();
      self->armTimer(started + self->server_.options.read_timeout - SteadyClock::now());
      self->readRequest(false);
    });
  }

  void readRequest(bool arm_timer) {
    if (server_.Stopping()) return close();
    phase_ = Phase::kReading;
    if (buffer_.capacity() > kKeepBufferCapacity && buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(server_.options.body_limit);
    if (arm_timer) armTimer(server_.options.read_timeout);
    // The header first: a request it refuses has no body read.
    if (buffer_.size() > 0) {
      if (beast::error_code ec = parseBuffered(false)) return onRead(ec);
      if (parser_->is_header_done()) return onHeader();
    }
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->onRead(ec);
                              self->onHeader();
                            });
  }

  // Bytes already here (read while the previous request ran, or pipelined) are parsed now rather
  // than through another round of the event loop: the header alone, or all that is there.
  beast::error_code parseBuffered(bool eager) {
    beast::error_code ec;
    parser_->eager(eager);
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) ec = {};
    return ec;
  }

  void onHeader() {
    if (phase_ == Phase::kClosed) return;
    // No route takes a body, and a coding other than a final "chunked" would leave the body's
    // end to guesswork (a Content-Length beside it is then not to be trusted either).
    if (parser_->get().count(http::field::transfer_encoding) > 0) {
      disarmTimer();
      request_read_ = SteadyClock::now();
      route_ = kUnmatchedRoute;
      return sendProtocolError(http::status::bad_request, "400 Bad Request");
    }
    if (parser_->is_done()) return onRead({});
    if (buffer_.size() > 0) {
      beast::error_code ec = parseBuffered(true);
      if (ec || parser_->is_done()) return onRead(ec);
    }
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    disarmTimer();
    request_read_ = SteadyClock::now();
    route_ = kUnmatchedRoute;
    if (ec) {
      if (ec == http::error::header_limit) {
        return sendProtocolError(http::status::request_header_fields_too_large,
                                 "431 Request Header Fields Too Large");
      }
      if (ec == http::error::body_limit) {
        return sendProtocolError(http::status::payload_too_large, "413 Request Entity Too Large");
      }
      // A malformed request gets a 400; a client that went away or a read limit that passed
      // (the socket was closed under the read) just ends the connection.
      if (isHttpParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        return sendProtocolError(http::status::bad_request, "400 Bad Request");
      }
      return close();
    }

    auto [ctx, cancel] = Context::WithCancel(loop_ctx_);
    cancel_ = cancel;
    auto request = std::make_shared<Request>(parser_->release(), ctx);
    parser_.reset();
    keep_alive_ = request->message().keep_alive();

    ResponseWriter w;
    w.version(request->message().version());
    const Endpoint* endpoint = corsMiddleware(server_.router, *request, w);
    route_ = request->Route();
    if (endpoint == nullptr) {
      finishResponse(*request, w);
      return write(std::move(w));
    }

    phase_ = Phase::kHandling;
    // Reading on while the handler runs is how a vanished client is noticed. Bytes already
    // buffered are a pipelined request: that client is plainly still there.
    if (buffer_.size() == 0) startBackgroundRead();

    if (endpoint->async) {
      // On this thread: the handler suspends on its database reads and this loop resumes it.
      handled_request_ = std::move(request);
      answer_ = std::move(w);
      Task task = endpoint->async(answer_, *handled_request_);
      std::move(task).Start(
          [self = shared_from_this()](std::exception_ptr error) { self->onHandled(error); });
      return;
    }

    // The I/O threads must not run out of work, and stop, while the handler runs with nothing
    // else pending on this connection: its answer still has to be written.
    auto io_work = net::make_work_guard(socket_.get_executor());
    net::post(server_.workers, [self = shared_from_this(), request, handler = &endpoint->blocking,
                                w = std::move(w), io_work = std::move(io_work)]() mutable {
      runHandler(*handler, w, *request);
      finishResponse(*request, w);
      Executor loop = self->socket_.get_executor();
      net::post(loop, [self = std::move(self), w = std::move(w)]() mutable {
        self->write(std::move(w));
      });
    });
  }

  void onHandled(std::exception_ptr error) {
    std::shared_ptr<Request> request = std::move(handled_request_);
    if (error) writeHandlerFailure(answer_, *request, error);
    finishResponse(*request, answer_);
    write(std::move(answer_));
  }

  // Reading on while the handler runs is how a vanished client is noticed; what it reads is
  // the start of the next request.
  void startBackgroundRead() {
    bg_pending_ = true;
    socket_.async_read_some(buffer_.prepare(kSmallRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->onBackgroundRead(ec, n);
                            });
  }

  void onBackgroundRead(beast::error_code ec, size_t n) {
    bg_pending_ = false;
    if (!ec) buffer_.commit(n);
    switch (phase_) {
      case Phase::kClosed:
        return;
      case Phase::kLingering:
        if (ec) return close();
        buffer_.consume(buffer_.size());
        return drain();
      case Phase::kAwaitingNext:
        // The first bytes of the next request: the idle limit already runs and goes on.
        if (ec) return close();
        return readRequest(false);
      case Phase::kAwaitingFirst:
      case Phase::kHandling:
      case Phase::kWriting:
      case Phase::kReading:
        if (ec) {
          // The client closed or reset the connection: its request's work is abandoned.
          peer_gone_ = true;
          endRequestContext();
        }
        return;
    }
  }

  void write(ResponseWriter w) {
    if (phase_ == Phase::kClosed) return;
    endRequestContext();
    if (server_.options.observer) {
      server_.options.observer(route_, w.result_int(), SteadyClock::now() - request_read_);
    }
    keep_open_ = keep_alive_ && !peer_gone_ && !server_.Stopping();
    w.keep_alive(keep_open_);
    head_.clear();
    AppendWireHead(head_, w);
    body_ = std::move(w.body());
    phase_ = Phase::kWriting;
    armTimer(server_.options.write_timeout);
    std::array<net::const_buffer, 2> wire{net::buffer(head_), net::buffer(body_)};
    net::async_write(socket_, wire, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    disarmTimer();
    if (ec) return close();
    // A large answer's text is not kept for the next one.
    if (body_.capacity() > kKeepBufferCapacity) body_ = std::string();
    if (!keep_open_) {
      // Unread bytes would turn the close into a reset that can wipe the answer out at the
      // client; only then is it worth lingering.
      beast::error_code avail_ec;
      if (linger_ || buffer_.size() > 0 || socket_.available(avail_ec) > 0) return lingerClose();
      return close();
    }
    // The client's end came while it was being answered: with nothing of a next request
    // buffered there is nobody left to serve, and the socket, already read to its end, would
    // never wake a new read before the idle limit.
    if (peer_gone_ && buffer_.size() == 0) return close();
    if (bg_pending_) {
      phase_ = Phase::kAwaitingNext;
      armTimer(server_.options.read_timeout);
      return;
    }
    readRequest(true);
  }

  void sendProtocolError(http::status status, std::string_view text) {
    ResponseWriter w;
    w.version(11);
    setCORSHeaders(w);
    writePlain(w, status, text);
    w.prepare_payload();
    keep_alive_ = false;
    linger_ = true;
    parser_.reset();
    write(std::move(w));
  }

  // After a "Connection: close" answer: stop sending, then read and discard what the client
  // still sends for a short while, so that closing does not reset the answer away.
  void lingerClose() {
    phase_ = Phase::kLingering;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armTimer(kLingerTime);
    if (!bg_pending_) {
      buffer_.consume(buffer_.size());
      drain();
    }
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(kSmallRead),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void armTimer(SteadyClock::duration d) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      // The limit passed: closing the socket ends whatever read or write was pending.
      self->close();
    });
  }

  // Cancelling also releases the wait's hold on the session at once.
  void disarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void endRequestContext() {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    disarmTimer();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  HttpServer::Impl& server_;
  Socket socket_;
  Timer timer_;
  const Context& loop_ctx_;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The answer being written: its head as text, its body, and whether the connection stays open.
  std::string head_;
  std::string body_;
  bool keep_open_ = false;
  // The request an asynchronous handler is answering, and its answer in the making.
  std::shared_ptr<Request> handled_request_;
  ResponseWriter answer_;
  CancelFunc cancel_;
  SteadyClock::time_point request_read_;  // of the request being answered
  std::string_view route_ = kUnmatchedRoute;
  Phase phase_ = Phase::kAwaitingFirst;
  bool keep_alive_ = false;
  bool bg_pending_ = false;
  bool peer_gone_ = false;
  bool linger_ = false;
};

}  // namespace

void HttpServer::Impl::Register(Session* s, std::weak_ptr<Session> w) {
  std::lock_guard lock(mu);
  sessions.emplace(s, std::move(w));
  open_sessions.fetch_add(1, std::memory_order_relaxed);
}

void HttpServer::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) > 0) open_sessions.fetch_sub(1, std::memory_order_relaxed);
  if (sessions.empty()) cv.notify_all();
}

void HttpServer::Impl::doAccept() {
  // Connections are dealt to the loops in turn.
  size_t index = next_loop++ % loops.size();
  acceptor.async_accept(loops[index]->get_executor(),
                        [this, index](beast::error_code ec, Socket socket) {
                          onAccept(ec, std::move(socket), index);
                        });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, Socket socket, size_t loop) {
  if (Stopping() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: wait a little and accept again rather than stop serving.
    retry_timer.expires_after(std::chrono::milliseconds(50));
    retry_timer.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !Stopping()) doAccept();
    });
    return;
  }
  beast::error_code ignored;
  if (open_sessions.load(std::memory_order_relaxed) >= max_connections) {
    // Taken from the backlog and closed at once: left there, such connections would only wait
    // for a place, and the client would learn nothing.
    rejected.fetch_add(1, std::memory_order_relaxed);
    socket.close(ignored);
    return doAccept();
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(*this, std::move(socket), loop_ctxs[loop]);
  Register(session.get(), session);
  session->Start();
  doAccept();
}

void HttpServer::Impl::RunLoop(net::io_context& loop) {
  if (!options.on_loop_idle && options.poll_before_sleep.count() <= 0) {
    loop.run();
    return;
  }
  while (!loop.stopped()) {
    // What is ready now, new events included, but not without end under a steady stream: the
    // work gathered must go out in time.
    for (int i = 0; i < kHandlersBeforeIdle && loop.poll_one() > 0; ++i) {
    }
    if (options.on_loop_idle) options.on_loop_idle(loop);
    if (pollBeforeSleep(loop)) continue;
    if (loop.run_one() == 0) break;  // waits for the next event
  }
}

bool HttpServer::Impl::pollBeforeSleep(net::io_context& loop) const {
  if (options.poll_before_sleep.count() <= 0) return false;
  const auto until = SteadyClock::now() + options.poll_before_sleep;
  while (!loop.stopped()) {
    if (loop.poll_one() > 0) return true;
    if (SteadyClock::now() >= until) return false;
    // The database's and the clients' threads may be waiting for this CPU.
    sched_yield();
  }
  return false;
}

void HttpServer::Impl::StopIO() {
  for (std::thread& t : io_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  io_threads.clear();
}

void HttpServer::Impl::LeaveLoops(bool on_own_threads) {
  {
    std::lock_guard lock(mu);
    if (loops_left || !serving) return;
    loops_left = true;
  }
  for (auto& loop : loops) {
    if (!options.on_loop_stop) break;
    if (on_own_threads) {
      net::post(*loop, [this, l = loop.get()] { options.on_loop_stop(*l); });
    } else {
      options.on_loop_stop(*loop);
    }
  }
  for (auto& busy : loops_busy) busy.reset();
}

HttpServer::HttpServer(const Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.stopping.store(true, std::memory_order_release);
  s.closed.Raise();
  // Handlers end promptly once their Contexts have ended; connections still open are dropped
  // with the io_context.
  s.cancel_all();
  s.workers.join();
  for (auto& loop : s.loops) loop->stop();
  s.StopIO();
  // The loops are stopped and their threads gone: what the owner keeps on them is ended here,
  // before the loops themselves go.
  s.LeaveLoops(false);
}

Status HttpServer::Listen() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.Stopping()) return Fail(kServerClosed);
  if (s.listening) return Ok();

  const std::string address = fmt::format("tcp :{}", s.options.port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail(Errorf("listen %s: %s: %s", address, std::string(op), lowerFirst(ec.message())));
  };

  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // One socket for both families, as ":port" means everywhere.
    s.acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), s.options.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s.bound_port = s.acceptor.local_endpoint(ec).port();
  s.listening = true;
  return Ok();
}

ConnectionStats HttpServer::Connections() const {
  return {.open = impl_->open_sessions.load(std::memory_order_relaxed),
          .max = impl_->max_connections,
          .rejected = impl_->rejected.load(std::memory_order_relaxed)};
}

uint16_t HttpServer::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

Status HttpServer::Serve() {
  Impl& s = *impl_;
  MORVA_RETURN_IF_ERROR(Listen());
  {
    std::lock_guard lock(s.mu);
    if (s.Stopping()) return Fail(kServerClosed);
    if (s.serving) return Fail(Error("http: Serve called twice"));
    s.serving = true;
    s.doAccept();
    for (auto& loop : s.loops) {
      s.loops_busy.push_back(net::make_work_guard(loop->get_executor()));
      s.io_threads.emplace_back([&s, l = loop.get()] {
        if (s.options.on_loop_start) s.options.on_loop_start(*l);
        s.RunLoop(*l);
      });
    }
  }
  s.closed.Wait();
  return Fail(kServerClosed);
}

Status HttpServer::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> snapshot;
  {
    std::lock_guard lock(s.mu);
    s.stopping.store(true, std::memory_order_release);
    for (auto& [ptr, weak] : s.sessions) {
      if (auto session = weak.lock()) snapshot.push_back(std::move(session));
    }
  }
  s.closed.Raise();
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry_timer.cancel();
  });
  for (auto& session : snapshot) session->CloseIfIdle();
  snapshot.clear();  // a session's own references decide when it ends

  {
    CallbackRegistration wake = ctx.OnDone([&s] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.sessions.empty() || ctx.Done(); });
    if (!s.sessions.empty()) {
      lock.unlock();
      // Given up on: the requests still running lose their Contexts, so they stop using the
      // database that the caller is about to close.
      s.cancel_all();
      return Fail(ctx.Err().value_or(kDeadlineExceeded));
    }
  }
  s.workers.join();
  // Every connection is closed; the loops run dry once their owner has let go of them.
  s.LeaveLoops(true);
  s.StopIO();
  return Ok();
}

}  // namespace morva::api
