// One connection of the HTTP server, on the I/O thread it was dealt to: it reads each request
// (the first byte, the header, the body, under the limits of HttpServerOptions), runs it through
// the CORS layer, the route table and dispatch.h, writes the answer and waits for the next one.
// Reading goes on while a handler runs, which is how a client that went away is noticed and its
// request's Context ended. Owned by shared_from_this: every pending operation holds it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http_server_impl.h"

namespace morva::api {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `client` holds a place of the server's ClientSlots, given back when the session ends.
  Session(HttpServer::Impl& server, Socket socket, net::ip::address client,
          const Context& loop_ctx);
  ~Session();

  void Start();
  // From Shutdown: a connection waiting for its next request is closed; one in the middle of a
  // request is left to finish (and closes after its answer).
  void CloseIfIdle();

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

  // Reading a request.
  void awaitFirstByte();
  void readRequest(bool arm_timer);
  beast::error_code parseBuffered(bool eager);
  void onHeader();
  void onRead(beast::error_code ec);
  // The answer to a request that could not be read; or the connection just ends.
  void refuse(const beast::error_code& ec);
  // A request read whole: routed, then answered at once or by its handler.
  void dispatch();
  void onHandled(std::exception_ptr error);

  // Noticing a client that leaves while it is being answered.
  void startBackgroundRead();
  void onBackgroundRead(beast::error_code ec, size_t n);

  // Answering and closing.
  void write(ResponseWriter w);
  void onWrite(beast::error_code ec);
  void sendProtocolError(http::status status, std::string_view text);
  void lingerClose();
  void drain();
  void armTimer(SteadyClock::duration d);
  // The idle wait for the next request: the read limit, or what is left of the connection's
  // age if that is less.
  void armIdleTimer();
  // True (and counted) when this answer must be the connection's last: it has been answered
  // as often, or is as old, as a connection may be.
  bool lastAnswer();
  void disarmTimer();
  void endRequestContext();
  void close();

  HttpServer::Impl& server_;
  Socket socket_;
  const net::ip::address client_;
  const SteadyClock::time_point born_ = SteadyClock::now();
  int answered_ = 0;
  Timer timer_;
  const Context& loop_ctx_;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The answer being written: its head as text, its body, and whether the connection stays open.
  std::string head_;
  std::string body_;
  bool keep_open_ = false;
  // The request a handler is answering, and its answer in the making.
  std::optional<Request> handled_request_;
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

}  // namespace morva::api
