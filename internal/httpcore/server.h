// The small HTTP/1.1 server the market simulator and the test fake both stand on: Boost.Beast on
// 127.0.0.1, one handler for every request, and the ways an answer can go wrong on purpose, so
// clients can be tested against them (held back, never sent, a body that never ends, the
// connection dropped). Handlers run on the server's own threads and must be thread-safe; a
// handler's exception is answered 500 {"error": its message}. A delayed or hung answer waits on
// a timer and holds no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/httpcore/message.h"
#include "internal/platform/error.h"

namespace morva::httpcore {

struct ServerOptions {
  uint16_t port = 0;  // 0 picks a free port
  int threads = 2;
  // Limit on reading each request and on writing each answer; zero means none.
  std::chrono::milliseconds io_limit{0};
  uint32_t header_limit = 8 * 1024;
  uint64_t body_limit = 1 << 20;
  // Keep a connection open for the next request when the client wants it; otherwise each
  // connection gets one answer, marked "Connection: close".
  bool keep_alive = true;
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Binds 127.0.0.1:`options.port` and starts serving.
  static Result<std::unique_ptr<LoopbackServer>> Listen(ServerOptions options, Handler handler);

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  uint16_t Port() const;
  // Stops accepting, ends every connection (hung ones included) and joins the threads. Later
  // calls do nothing.
  void Stop();

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::httpcore
