/*
 * Serves HTTP on the loopback address: an accept loop hands each connection to a session, which
 * reads a request, calls the handler, then writes, delays or deliberately spoils the answer. Every
 * session has its own strand, so its steps do not overlap although several threads run the
 * io_context. A session lives as long as a pending callback holds its shared_ptr, and it only
 * refers to the options and handler in the server's Impl.
 */
#include "internal/httpcore/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <utility>  // Boost 1.74 Asio uses std::exchange without including it

#include "internal/platform/json.h"

namespace morva::httpcore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What an endless body announces beyond the part that is actually sent.
constexpr uint64_t kEndlessExtra = uint64_t{1} << 40;
// The trickle that keeps an endless body flowing: only the client's own limit ends it.
constexpr size_t kTrickleBytes = 1024;
// At most 50 writes of 1024 bytes a second, 51,200 bytes, so the 2^40 extra bytes would take some
// 248 days.
constexpr auto kTrickleEvery = std::chrono::milliseconds(20);

// Copies every part, so the handler gets plain values that do not point into the parser.
Request ToRequest(const http::request<http::string_body>& in) {
  Request out;
  // method_string gives the text even of a verb Beast does not know.
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) {
    out.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = in.body();
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const ServerOptions& options,
          const LoopbackServer::Handler& handler)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), options_(options),
        handler_(handler) {}

  void Start() {
    // The accept callback does not run on the new socket's strand, so the first read is moved
    // there.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  // A deadline covers the whole operation and keeps running after it, so each read or write sets a
  // new one. Otherwise the read's deadline would also count the time spent in the handler or a
  // delay.
  void LimitIo() {
    if (options_.io_limit.count() > 0) {
      stream_.expires_after(options_.io_limit);
    } else {
      stream_.expires_never();
    }
  }

  void Read() {
    // A Beast parser takes one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(options_.header_limit);
    parser_->body_limit(options_.body_limit);
    LimitIo();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

  void OnRead(beast::error_code ec) {
    // The client closed between requests, before any byte of a new one: a normal end.
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // time-out, reset or a malformed request: drop the connection
    const auto& request = parser_->get();
    version_ = request.version();
    // Either side can refuse to keep the connection. The result is stored because the answer may
    // come later, from the timer.
    keep_alive_ = options_.keep_alive && request.keep_alive();
    try {
      reply_ = handler_(ToRequest(request));
    } catch (const std::exception& e) {
      // No exception leaves the server's threads; the client learns what went wrong.
      json::Value body = json::Value::object();
      body["error"] = std::string(e.what());
      reply_ = Reply::Typed(500, "application/json", json::Encode(body));
    }
    if (reply_.fault == Reply::Fault::kDrop) return Drop();
    if (reply_.fault == Reply::Fault::kHang) return Hang();
    if (reply_.delay.count() > 0) {
      timer_.expires_after(reply_.delay);
      // No read or write is pending during the delay, so a client that leaves meanwhile is noticed
      // only when the answer is written.
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Answer();
      });
      return;
    }
    Answer();
  }

  // Starts no further operation, so the session is freed once the current callback returns. Errors
  // are ignored, as the client may be gone already.
  void Drop() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // The pending wait keeps the session (and its connection) alive until the server stops.
  void Hang() {
    // The last time the clock can express, so the wait does not run out; io_limit covers only
    // reads and writes and does not end it.
    timer_.expires_at(asio::steady_timer::time_point::max());
    timer_.async_wait([self = shared_from_this()](beast::error_code) {});
  }

  void Answer() {
    if (reply_.fault == Reply::Fault::kEndlessBody) return StartEndless();
    // async_write only refers to the response, so it is a member. On a kept connection it still
    // holds the previous answer and is cleared first.
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(reply_.status));
    response_.keep_alive(keep_alive_);
    // insert, unlike set, keeps repeated names as separate fields.
    for (const auto& [name, value] : reply_.headers) response_.insert(name, value);
    response_.body() = std::move(reply_.body);
    // A 204 has no body by definition and must not announce a length either.
    if (reply_.status != 204) response_.prepare_payload();
    LimitIo();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->OnWrite(ec);
                      });
  }

  void OnWrite(beast::error_code ec) {
    if (ec) return;
    if (!keep_alive_) {
      // Closes only the sending side: what was written still reaches the client, followed by the
      // end of the stream.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    // The next request is read only now, so answers leave in the order of the requests; a
    // pipelined one waits its turn.
    Read();
  }

  // Only the header goes through a Beast serializer. The body and the blanks follow as raw bytes,
  // so nothing holds them to the announced length.
  void StartEndless() {
    head_ = {};
    head_.version(version_);
    head_.result(static_cast<unsigned>(reply_.status));
    for (const auto& [name, value] : reply_.headers) head_.insert(name, value);
    // A body of 10 bytes is announced as 1,099,511,627,786, so the client still waits for more
    // once it has all 10.
    head_.content_length(reply_.body.size() + kEndlessExtra);
    head_.keep_alive(false);
    head_serializer_.emplace(head_);
    LimitIo();
    http::async_write_header(
        stream_, *head_serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return;
          self->LimitIo();
          asio::async_write(self->stream_, asio::buffer(self->reply_.body),
                            [self](beast::error_code ec, size_t) {
                              if (!ec) self->Trickle();
                            });
        });
  }

  // One round: write the blanks, pause, start again. A failed write ends the chain and with it the
  // session. Each write has its own deadline, so with an io_limit a client that stops reading is
  // cut off once the socket buffers are full.
  void Trickle() {
    trickle_.assign(kTrickleBytes, ' ');
    LimitIo();
    asio::async_write(stream_, asio::buffer(trickle_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return;
                        self->timer_.expires_after(kTrickleEvery);
                        self->timer_.async_wait([self](beast::error_code ec) {
                          if (!ec) self->Trickle();
                        });
                      });
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  const ServerOptions& options_;
  const LoopbackServer::Handler& handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  Reply reply_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> head_;
  std::optional<http::response_serializer<http::empty_body>> head_serializer_;
  std::string trickle_;
};

}  // namespace

struct LoopbackServer::Impl {
  Impl(ServerOptions o, Handler h)
      : options(o), handler(std::move(h)), ioc(std::max(1, o.threads)), acceptor(ioc) {}

  // Starts itself again after each connection, which also keeps the io_context supplied with work
  // so that run() does not return. A failed accept is skipped unless the acceptor was cancelled or
  // closed.
  void Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(socket), options, handler)->Start();
      Accept();
    });
  }

  // Declared before the io_context so they outlive it: its pending operations hold sessions
  // that refer to them.
  ServerOptions options;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::vector<std::thread> threads;
  bool stopped = false;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(ServerOptions options,
                                                               Handler handler) {
  auto impl = std::make_unique<Impl>(options, std::move(handler));
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  beast::error_code ec;
  // Each step runs only while ec is clear, so the first failure is the one reported.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // With port 0 the system chose one in bind, so the real number is read back.
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) {
    return Fail(Errorf("listen 127.0.0.1:%d: %s", static_cast<int>(options.port), ec.message()));
  }

  // Queued before the threads start, because run() returns at once when there is no work.
  impl->Accept();
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    // Points into the heap-held Impl, which stays in place when its unique_ptr is moved below.
    impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { Stop(); }

uint16_t LoopbackServer::Port() const { return impl_->port; }

// Waits for handlers still running, so it must not be called from one: that thread would join
// itself. The flag is a plain bool, so calls must not overlap.
void LoopbackServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Nothing is drained: open connections, hung and endless ones included, end with the
  // io_context.
  impl_->ioc.stop();
  for (auto& thread : impl_->threads) thread.join();
  beast::error_code ignored;
  // After the joins no other thread uses the acceptor.
  impl_->acceptor.close(ignored);
}

}  // namespace morva::httpcore
