#include "tools/market-sim/http_server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>  // Boost 1.74 Asio uses std::exchange without including it
#include <vector>

#include "internal/platform/text.h"

namespace morva::marketsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIoLimit = std::chrono::seconds(10);
constexpr uint64_t kBodyLimit = 1 << 20;

HttpRequest toRequest(const http::request<http::string_body>& in) {
  HttpRequest out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) {
    out.headers[ToLower(std::string(field.name_string()))] = std::string(field.value());
  }
  out.body = in.body();
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const HttpServer::Handler& handler)
      : stream_(std::move(socket)), delay_(stream_.get_executor()), handler_(handler) {}

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIoLimit);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // time-out, reset or a malformed request: drop the connection
    const auto& request = parser_->get();
    HttpResponse answer;
    try {
      answer = handler_(toRequest(request));
    } catch (const std::exception& e) {
      answer = ErrorResponse(500, e.what());
    }
    response_ = {};
    response_.version(request.version());
    response_.result(static_cast<unsigned>(answer.status));
    response_.keep_alive(request.keep_alive());
    if (!answer.content_type.empty()) response_.set(http::field::content_type, answer.content_type);
    response_.body() = std::move(answer.body);
    // A 204 has no body by definition and must not announce a length either.
    if (answer.status != 204) response_.prepare_payload();
    if (answer.delay.count() > 0) {
      delay_.expires_after(answer.delay);
      delay_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
      return;
    }
    write();
  }

  void write() {
    stream_.expires_after(kIoLimit);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return;
    if (!response_.keep_alive()) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    read();
  }

  beast::tcp_stream stream_;
  asio::steady_timer delay_;
  const HttpServer::Handler& handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Handler h, int threads) : handler(std::move(h)), ioc(threads), acceptor(ioc) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(socket), handler)->Start();
      accept();
    });
  }

  // Declared first so it outlives the io_context, whose pending operations hold sessions that
  // refer to it.
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::vector<std::thread> threads;
  bool stopped = false;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(uint16_t port, Handler handler,
                                                       int threads) {
  threads = std::max(1, threads);
  auto impl = std::make_unique<Impl>(std::move(handler), threads);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Fail(Errorf("listen 127.0.0.1:%d: %s", static_cast<int>(port), ec.message()));

  impl->accept();
  for (int i = 0; i < threads; ++i) {
    impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The simulator has nothing to drain: open connections are dropped with the io_context.
  impl_->ioc.stop();
  for (auto& thread : impl_->threads) thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace morva::marketsim
