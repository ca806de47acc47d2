#include "internal/api/http_server.h"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

#include "internal/api/session.h"

namespace morva::api {

const Error kServerClosed = Error::Sentinel("http: Server closed");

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

// The soft open-file limit of the process now.
uint64_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

// At most this many handlers run between two on_loop_idle calls.
constexpr int kHandlersBeforeIdle = 64;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<std::unique_ptr<net::io_context>> makeLoops(int n) {
  std::vector<std::unique_ptr<net::io_context>> v;
  for (int i = 0; i < n; ++i) v.push_back(std::make_unique<net::io_context>(1));
  return v;
}

}  // namespace

HttpServer::Impl::Impl(const Router& r, HttpServerOptions o)
    : router(r),
      options(std::move(o)),
      access(options.access),
      io_thread_count(IoThreadCount(options.io_threads)),
      max_connections(ConnectionCap(options.max_connections, openFileLimit())),
      slots({.total = max_connections,
             .per_client = options.max_per_client,
             .loopback_room = options.loopback_room}),
      loops(makeLoops(io_thread_count)),
      acceptor(loops.front()->get_executor()),
      retry_timer(acceptor.get_executor()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base_ctx = ctx;
  cancel_all = cancel;
  // Request contexts hang off their loop's context rather than the server's one, so that the
  // loops do not contend for one lock with every request.
  for (size_t i = 0; i < loops.size(); ++i) loop_ctxs.push_back(Context::WithCancel(ctx).first);
}


void HttpServer::Impl::Register(Session* s, std::weak_ptr<Session> w) {
  std::lock_guard lock(mu);
  sessions.emplace(s, std::move(w));
}

void HttpServer::Impl::Unregister(Session* s, const net::ip::address& client) {
  slots.Release(client);
  std::lock_guard lock(mu);
  sessions.erase(s);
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
  const tcp::endpoint peer = socket.remote_endpoint(ignored);
  if (ignored) {
    // Gone before it was looked at.
    socket.close(ignored);
    return doAccept();
  }
  const net::ip::address client = peer.address();
  if (ClientSlots::Verdict v = slots.Admit(client); v != ClientSlots::Verdict::kAdmitted) {
    // Taken from the backlog and closed at once: left there, such connections would only wait
    // for a place, and the client would learn nothing.
    (v == ClientSlots::Verdict::kClientFull ? client_rejected : rejected)
        .fetch_add(1, std::memory_order_relaxed);
    socket.close(ignored);
    return doAccept();
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(*this, std::move(socket), client, loop_ctxs[loop]);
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

  // "listen tcp 127.0.0.1:3001: ..." or, on every interface, "listen tcp :3001: ...".
  const std::string& host = s.options.bind_address;
  const std::string address =
      host.find(':') != std::string::npos ? fmt::format("tcp [{}]:{}", host, s.options.port)
                                          : fmt::format("tcp {}:{}", host, s.options.port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail(Errorf("listen %s: %s: %s", address, std::string(op), lowerFirst(ec.message())));
  };

  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), s.options.port);
  if (!host.empty()) {
    const net::ip::address bind = net::ip::make_address(host, ec);
    if (ec) return fail("address", ec);
    endpoint = tcp::endpoint(bind, s.options.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec && bind.is_v6()) {
      // "::" is every interface of both families, as the empty address is.
      s.acceptor.set_option(net::ip::v6_only(!bind.to_v6().is_unspecified()), ec);
    }
    if (ec) return fail("socket", ec);
  } else {
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      // One socket for both families, as ":port" means everywhere.
      s.acceptor.set_option(net::ip::v6_only(false), ec);
    }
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
  return {.open = impl_->slots.Open(),
          .max = impl_->max_connections,
          .rejected = impl_->rejected.load(std::memory_order_relaxed),
          .client_rejected = impl_->client_rejected.load(std::memory_order_relaxed),
          .ended_by_age = impl_->ended_by_age.load(std::memory_order_relaxed),
          .ended_by_requests = impl_->ended_by_requests.load(std::memory_order_relaxed)};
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
  // Every connection is closed; the loops run dry once their owner has let go of them.
  s.LeaveLoops(true);
  s.StopIO();
  return Ok();
}

}  // namespace morva::api
