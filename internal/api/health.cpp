// The health check: always 200; the database shows as "connected" or "disconnected".
#include "internal/api/server.h"

namespace morva::api {

Task Server::handleHealth(ResponseWriter& w, const Request& r) const {
  // The ping's error is the answer's "disconnected"; it is neither logged nor returned.
  bool connected = loops_ != nullptr && (co_await db::Ping(loops_.get(), r.ctx())).has_value();
  json::Value services = json::Value::object();
  services["database"] = connected ? "connected" : "disconnected";
  json::Value v = json::Value::object();
  v["status"] = "ok";
  v["timestamp"] = Time::NowUTC().RFC3339();
  v["services"] = std::move(services);
  writeJSON(w, http::status::ok, v);
}

}  // namespace morva::api
