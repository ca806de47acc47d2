// The simulator's endpoints on 127.0.0.1, served by the shared HTTP server core
// (internal/httpcore/server.h): keep-alive, a 10-second limit on reading each request and on
// writing each answer, bodies up to 1 MiB, a handler's exception answered 500 {"error": ...}.
// Handlers run on the server's own threads and must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/platform/error.h"
#include "tools/market-sim/http_message.h"

namespace morva::httpcore {
class Server;
}

namespace morva::marketsim {

class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Binds 127.0.0.1:`port` (0 picks a free port) and starts serving on `threads` threads.
  static Result<std::unique_ptr<HttpServer>> Listen(uint16_t port, Handler handler,
                                                    int threads = 2);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  uint16_t Port() const;
  // Stops accepting, drops open connections and joins the threads. Later calls do nothing.
  void Stop();

 private:
  explicit HttpServer(std::unique_ptr<httpcore::Server> server);
  std::unique_ptr<httpcore::Server> server_;
};

}  // namespace morva::marketsim
