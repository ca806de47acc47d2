/*
 * Builds JSON replies; ErrorResponse goes through JsonResponse, so errors and results share one
 * encoding and content type.
 */
#include "tools/market-sim/http_message.h"

namespace morva::marketsim {

Reply JsonResponse(int status, const json::Value& value) {
  return Reply::Typed(status, "application/json", json::Encode(value));
}

Reply ErrorResponse(int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return JsonResponse(status, body);
}

}  // namespace morva::marketsim
