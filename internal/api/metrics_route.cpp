// The metrics route: the text the process's metrics render, for Prometheus to scrape.
#include "internal/api/server.h"

namespace morva::api {

// Rendered from memory at once; a coroutine only to sit in the same route table.
Task Server::handleMetrics(ResponseWriter& w, const Request& /*r*/) const {
  w.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  w.result(http::status::ok);
  w.body() = metrics_();
  co_return;
}

}  // namespace morva::api
