#include "internal/api/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>

#include "internal/api/dispatch.h"
#include "internal/api/wire.h"

namespace morva::api {
namespace {

// How long a connection that is closing after its answer keeps reading (and discarding) what
// the client still sends, so the client reads the answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// The size of one read while lingering.
constexpr size_t kSmallRead = 4096;
// A session buffer that grew past this for one large request is released afterwards.
constexpr size_t kKeepBufferCapacity = 64 * 1024;
// What a request line holds beside its target: a method, two blanks and "HTTP/1.1", generously.
constexpr size_t kLongestMethodAndVersion = 64;

bool isHttpParseError(const beast::error_code& ec) {
  return &ec.category() == &make_error_code(http::error::bad_method).category();
}

}  // namespace

Session::Session(HttpServer::Impl& server, Socket socket, net::ip::address client,
                 const Context& loop_ctx)
    : server_(server), socket_(std::move(socket)), client_(std::move(client)),
      timer_(socket_.get_executor()), loop_ctx_(loop_ctx) {}

Session::~Session() { server_.Unregister(this, client_); }

void Session::Start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->awaitFirstByte(); });
}

void Session::CloseIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    bool idle_read = self->phase_ == Phase::kReading && self->buffer_.size() == 0 &&
                     self->parser_ && !self->parser_->got_some();
    if (idle_read || self->phase_ == Phase::kAwaitingFirst ||
        self->phase_ == Phase::kAwaitingNext) {
      self->close();
    }
  });
}

// A connection that sends nothing holds a place under the cap: it gets the short first-byte
// limit, and the read limit (counted from the start) only once bytes have come.
void Session::awaitFirstByte() {
  const SteadyClock::time_point started = SteadyClock::now();
  armTimer(std::min(server_.options.first_byte_timeout, server_.options.read_timeout));
  socket_.async_wait(Socket::wait_read, [self = shared_from_this(), started](beast::error_code ec) {
    if (self->phase_ != Phase::kAwaitingFirst) return;
    if (ec) return self->close();
    self->armTimer(started + self->server_.options.read_timeout - SteadyClock::now());
    self->readRequest(false);
  });
}

void Session::readRequest(bool arm_timer) {
  if (server_.Stopping()) return close();
  phase_ = Phase::kReading;
  if (buffer_.capacity() > kKeepBufferCapacity && buffer_.size() == 0) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
  // No route takes a body: one that announces a length is refused (413) before it is read.
  parser_->body_limit(0);
  if (arm_timer) armIdleTimer();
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
beast::error_code Session::parseBuffered(bool eager) {
  beast::error_code ec;
  parser_->eager(eager);
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == http::error::need_more) ec = {};
  return ec;
}

void Session::onHeader() {
  if (phase_ == Phase::kClosed) return;
  if (parser_->get().target().size() > server_.options.target_limit) {
    disarmTimer();
    request_read_ = SteadyClock::now();
    route_ = kUnmatchedRoute;
    return sendProtocolError(http::status::uri_too_long, "414 URI Too Long");
  }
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

void Session::onRead(beast::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  disarmTimer();
  request_read_ = SteadyClock::now();
  route_ = kUnmatchedRoute;
  if (ec) return refuse(ec);
  dispatch();
}

void Session::refuse(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    // A target too long is told so, though the whole header is too long as well. The parser
    // takes the request line as soon as it is whole; one it never took is still in the buffer.
    const auto target = parser_->get().target();
    const bool target_too_long =
        target.empty() ? buffer_.size() > server_.options.target_limit + kLongestMethodAndVersion
                       : target.size() > server_.options.target_limit;
    if (target_too_long) return sendProtocolError(http::status::uri_too_long, "414 URI Too Long");
    return sendProtocolError(http::status::request_header_fields_too_large,
                             "431 Request Header Fields Too Large");
  }
  // A length beside a transfer coding is no framing to trust, as in onHeader.
  if (ec == http::error::body_limit && parser_->get().count(http::field::transfer_encoding) == 0) {
    return sendProtocolError(http::status::payload_too_large, "413 Request Entity Too Large");
  }
  // A malformed request gets a 400; a client that went away or a read limit that passed (the
  // socket was closed under the read) just ends the connection.
  if (isHttpParseError(ec) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return sendProtocolError(http::status::bad_request, "400 Bad Request");
  }
  close();
}

void Session::dispatch() {
  auto [ctx, cancel] = Context::WithCancel(loop_ctx_);
  cancel_ = cancel;
  handled_request_.emplace(parser_->release(), ctx);
  parser_.reset();
  const Request& request = *handled_request_;
  keep_alive_ = request.message().keep_alive();

  answer_ = ResponseWriter();
  answer_.version(request.message().version());
  const AsyncHandler* handler = Front(server_.access, server_.router, *handled_request_, answer_);
  route_ = request.Route();
  if (handler == nullptr) {
    finishResponse(request, answer_);
    handled_request_.reset();
    return write(std::move(answer_));
  }

  phase_ = Phase::kHandling;
  // Reading on while the handler runs is how a vanished client is noticed. Bytes already
  // buffered are a pipelined request: that client is plainly still there.
  if (buffer_.size() == 0) startBackgroundRead();
  // On this thread: the handler suspends on its database reads and this loop resumes it.
  RunHandler(*handler, answer_, request,
             [self = shared_from_this()](std::exception_ptr error) { self->onHandled(error); });
}

void Session::onHandled(std::exception_ptr error) {
  CompleteAnswer(answer_, *handled_request_, error);
  handled_request_.reset();
  write(std::move(answer_));
}

// Reading on while the handler runs is how a vanished client is noticed; what it reads is
// the start of the next request.
void Session::startBackgroundRead() {
  bg_pending_ = true;
  socket_.async_read_some(buffer_.prepare(kSmallRead),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->onBackgroundRead(ec, n);
                          });
}

void Session::onBackgroundRead(beast::error_code ec, size_t n) {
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

void Session::write(ResponseWriter w) {
  if (phase_ == Phase::kClosed) return;
  endRequestContext();
  if (server_.options.observer) {
    server_.options.observer(route_, w.result_int(), SteadyClock::now() - request_read_);
  }
  keep_open_ = keep_alive_ && !peer_gone_ && !server_.Stopping() && !lastAnswer();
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

void Session::onWrite(beast::error_code ec) {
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
    armIdleTimer();
    return;
  }
  readRequest(true);
}

void Session::sendProtocolError(http::status status, std::string_view text) {
  ResponseWriter w;
  w.version(11);
  // The request was not read: whatever page sent it is not known to be allowed.
  server_.access.SetCORSHeaders("", w);
  writePlain(w, status, text);
  w.prepare_payload();
  keep_alive_ = false;
  linger_ = true;
  parser_.reset();
  write(std::move(w));
}

// After a "Connection: close" answer: stop sending, then read and discard what the client
// still sends for a short while, so that closing does not reset the answer away.
void Session::lingerClose() {
  phase_ = Phase::kLingering;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  armTimer(kLingerTime);
  if (!bg_pending_) {
    buffer_.consume(buffer_.size());
    drain();
  }
}

void Session::drain() {
  socket_.async_read_some(buffer_.prepare(kSmallRead),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (self->phase_ == Phase::kClosed) return;
                            if (ec) return self->close();
                            self->drain();
                          });
}

bool Session::lastAnswer() {
  ++answered_;
  const HttpServerOptions& o = server_.options;
  if (o.max_requests_per_connection > 0 && answered_ >= o.max_requests_per_connection) {
    server_.ended_by_requests.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (o.max_connection_age.count() > 0 && SteadyClock::now() - born_ >= o.max_connection_age) {
    server_.ended_by_age.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// Without the age, a client that asks something every few seconds would hold its place for
// ever: each answer starts the read limit afresh.
void Session::armIdleTimer() {
  const HttpServerOptions& o = server_.options;
  SteadyClock::duration wait = o.read_timeout;
  if (o.max_connection_age.count() > 0) {
    const SteadyClock::duration left = born_ + o.max_connection_age - SteadyClock::now();
    if (left < wait) {
      wait = left;
      uint64_t gen = ++timer_gen_;
      timer_.expires_after(wait);
      timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
        if (ec || gen != self->timer_gen_) return;
        // A request that has begun gets the read limit to arrive, and is the last one.
        const bool begun = self->buffer_.size() > 0 || (self->parser_ && self->parser_->got_some());
        if (self->phase_ == Phase::kReading && begun) {
          return self->armTimer(self->server_.options.read_timeout);
        }
        self->server_.ended_by_age.fetch_add(1, std::memory_order_relaxed);
        self->close();
      });
      return;
    }
  }
  armTimer(wait);
}

void Session::armTimer(SteadyClock::duration d) {
  uint64_t gen = ++timer_gen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    // The limit passed: closing the socket ends whatever read or write was pending.
    self->close();
  });
}

// Cancelling also releases the wait's hold on the session at once.
void Session::disarmTimer() {
  ++timer_gen_;
  timer_.cancel();
}

void Session::endRequestContext() {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
}

void Session::close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  disarmTimer();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace morva::api
