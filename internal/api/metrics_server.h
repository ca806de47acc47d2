// GET /metrics on a listener of its own, apart from the REST API: an address and port that a
// firewall or a bind to loopback can keep from the API's clients, for a Prometheus that scrapes
// from elsewhere. One I/O thread; the same limits and access rules as the API (the token, when
// one is set, is asked for here too).
#pragma once

#include <memory>
#include <thread>

#include "internal/api/http_server.h"
#include "internal/api/server.h"

namespace morva::api {

class MetricsServer {
 public:
  // `options.port` and `options.bind_address` say where; 0 binds a free port (tests).
  MetricsServer(HttpServerOptions options, MetricsText metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds, then serves on a thread of its own until Shutdown; the bind's error otherwise.
  Status Start();
  uint16_t Port() const { return http_->Port(); }
  // Stops serving, waiting for a scrape in progress until `ctx` ends.
  Status Shutdown(const Context& ctx);

 private:
  MetricsText metrics_;
  Router router_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
};

}  // namespace morva::api
