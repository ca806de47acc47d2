// The metrics route: the text the process's metrics render, for Prometheus to scrape.
#include "internal/api/server.h"

namespace morva::api {

void Server::handleMetrics(ResponseWriter& w, const Request& /*r*/) const {
  w.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  w.result(http::status::ok);
  w.body() = metrics_();
}

}  // namespace morva::api
