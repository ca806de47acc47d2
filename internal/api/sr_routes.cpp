// Support/resistance endpoints: the latest result and the history.
#include "internal/api/server.h"

namespace morva::api {

Task Server::handleSRLatest(ResponseWriter& w, const Request& r) const {
  auto latest = co_await srRepo_->GetLatestAsync(r.ctx());
  if (!latest) co_return writeStoreFailure(w, "Error fetching latest S/R", latest.error());
  if (!*latest) co_return writeError(w, http::status::not_found, "No S/R data available");

  // srLatestResponse: the analysis itself, without id, flag and creation time.
  const models::SupportResistance& sr = **latest;
  json::Value v = json::Value::object();
  v["support"] = sr.Support;
  v["resistance"] = sr.Resistance;
  v["midpoint"] = sr.Midpoint;
  v["avgPrice"] = sr.AvgPrice ? json::Value(*sr.AvgPrice) : json::Value(nullptr);
  v["method"] = sr.Method;
  v["lookbackDays"] = sr.LookbackDays;
  v["timestamp"] = sr.Timestamp.RFC3339Nano();
  writeJSON(w, http::status::ok, v);
}

Task Server::handleSRHistory(ResponseWriter& w, const Request& r) const {
  auto history = co_await srRepo_->GetHistoryAsync(r.ctx(), parseLimit(r));
  if (!history) co_return writeStoreFailure(w, "Error fetching S/R history", history.error());
  // As for all trades: no records at all is null.
  if (history->empty()) co_return writeJSON(w, http::status::ok, nullptr);
  writeJSON(w, http::status::ok, json::Value(*history));
}

}  // namespace morva::api
