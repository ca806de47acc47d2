// The metrics route: the text the process's metrics render, for Prometheus to scrape.
#include "internal/api/server.h"

namespace morva::api {

void writeMetrics(ResponseWriter& w, const MetricsText& metrics) {
  w.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  w.result(http::status::ok);
  w.body() = metrics();
}

// Rendered from memory at once; a coroutine only to sit in the same route table.
Task Server::handleMetrics(ResponseWriter& w, const Request& /*r*/) const {
  writeMetrics(w, metrics_);
  co_return;
}

}  // namespace morva::api
