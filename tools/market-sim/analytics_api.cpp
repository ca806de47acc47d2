/*
 * Answers the analytics endpoints by checking the key header, then the path, then the HTTP method,
 * so a known path with the wrong method gets 405 and any other path 404. A query does its work on
 * submission: its rows are computed from the market's current look-back and stored in the shared
 * Executions under a new ID. The status and results requests only look that ID up, and an unknown
 * one gets 404.
 */
#include "tools/market-sim/analytics_api.h"

#include <string>

#include "tools/market-sim/sr_query.h"

namespace morva::marketsim {
namespace {

constexpr std::string_view kExecutionPrefix = "/execution/";

}  // namespace

Reply AnalyticsApi::Handle(const Request& request, std::string_view route) {
  if (request.headers.Get("x-dune-api-key").value_or("").empty()) {
    return ErrorResponse(401, "missing X-Dune-API-Key header");
  }

  if (route == "/sql/execute") {
    if (request.method != "POST") return ErrorResponse(405, "method not allowed");
    return execute(request);
  }
  // For "/execution/7/status" the rest is "7/status", which gives ID "7" and action "/status". An
  // empty ID is refused by slash > 0, and since the action keeps everything after the first slash,
  // "7/status/x" matches neither action and ends in the 404.
  if (route.starts_with(kExecutionPrefix)) {
    std::string_view rest = route.substr(kExecutionPrefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      std::string id(rest.substr(0, slash));
      std::string_view action = rest.substr(slash);
      if (action == "/status" || action == "/results") {
        if (request.method != "GET") return ErrorResponse(405, "method not allowed");
        return action == "/status" ? status(id) : results(id);
      }
    }
  }
  return ErrorResponse(404, "not found");
}

Reply AnalyticsApi::execute(const Request& request) {
  auto body = json::Parse(request.body);
  const json::Value* sql = body ? json::Find(*body, "sql") : nullptr;
  if (sql == nullptr || !sql->is_string()) {
    return ErrorResponse(400, "body must be a JSON object with an \"sql\" text");
  }
  // A reference into body, which therefore has to stay alive until the last use of text.
  const std::string& text = sql->get_ref<const std::string&>();
  auto days = LookbackDaysOfQuery(text);
  if (!days) return ErrorResponse(400, days.error().message());

  std::string id = executions_.Submit(SrRows(MethodOfQuery(text), market_.Lookback(*days)));
  json::Value answer = json::Value::object();
  answer["execution_id"] = id;
  answer["state"] = kStateExecuting;
  return JsonResponse(200, answer);
}

Reply AnalyticsApi::status(const std::string& id) {
  auto state = executions_.PollState(id);
  if (!state) return ErrorResponse(404, "execution not found");
  json::Value answer = json::Value::object();
  answer["execution_id"] = id;
  answer["state"] = *state;
  return JsonResponse(200, answer);
}

Reply AnalyticsApi::results(const std::string& id) {
  auto rows = executions_.Rows(id);
  if (!rows) return ErrorResponse(404, "execution not found");
  json::Value answer = json::Value::object();
  answer["execution_id"] = id;
  // Results do not ask PollState, so they are complete even while status requests still report the
  // execution as running.
  answer["state"] = kStateCompleted;
  answer["result"]["rows"] = std::move(*rows);
  return JsonResponse(200, answer);
}

}  // namespace morva::marketsim
