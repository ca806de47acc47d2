// The health check: always 200; the database shows as "connected" or "disconnected", and a
// live service says what it trades with.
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
  if (trading_.live) {
    json::Value trading = json::Value::object();
    trading["mode"] = "live";
    trading["chainId"] = trading_.chain_id;
    trading["wallet"] = trading_.wallet;
    if (trading_.status) {
      json::Value status = trading_.status();
      for (auto& [key, value] : status.items()) trading[key] = std::move(value);
    }
    v["trading"] = std::move(trading);
  }
  writeJSON(w, http::status::ok, v);
}

}  // namespace morva::api
