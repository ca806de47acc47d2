/*
 * Serves one route, GET /metrics, through the shared router and HTTP server, on a single
 * background thread that Start launches and the destructor joins.
 */
#include "internal/api/metrics_server.h"

namespace morva::api {

MetricsServer::MetricsServer(HttpServerOptions options, MetricsText metrics)
    : metrics_(std::move(metrics)) {
  router_.Handle("GET /metrics",
                 [this](ResponseWriter& w, const Request&) { writeMetrics(w, metrics_); });
  options.io_threads = 1;
  http_ = std::make_unique<HttpServer>(router_, std::move(options));
}

MetricsServer::~MetricsServer() {
  // The thread is joinable only once Start has got past Listen; destroying a joinable std::thread
  // would end the process.
  if (thread_.joinable()) {
    (void)Shutdown(Context::Background());
    thread_.join();
  }
}

Status MetricsServer::Start() {
  MORVA_RETURN_IF_ERROR(http_->Listen());
  thread_ = std::thread([this] { (void)http_->Serve(); });
  return Ok();
}

Status MetricsServer::Shutdown(const Context& ctx) { return http_->Shutdown(ctx); }

}  // namespace morva::api
