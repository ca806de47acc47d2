// Price endpoints: the recorded ETH prices by trading day, the days that have prices, and the
// latest price, as the compact records of price_json.h.
#include "internal/api/price_json.h"
#include "internal/api/server.h"
#include "internal/repository/tradingday.h"

namespace morva::api {

Task Server::handlePricesToday(ResponseWriter& w, const Request& r) const {
  auto prices = co_await priceRepo_->GetByDayAsync(r.ctx(), repository::TradingDayNow());
  if (!prices) co_return writeStoreFailure(w, "Error fetching today's prices", prices.error());
  writeJSONText(w, http::status::ok, PriceListJSON(*prices));
}

Task Server::handlePricesByDay(ResponseWriter& w, const Request& r) const {
  // Not validated here: the database rejects text that is not a date.
  std::string date = r.PathValue("date");
  auto prices = co_await priceRepo_->GetByDayAsync(r.ctx(), date);
  if (!prices) co_return writeStoreFailure(w, "Error fetching prices for " + date, prices.error());
  writeJSONText(w, http::status::ok, PriceListJSON(*prices));
}

Task Server::handleAvailableDays(ResponseWriter& w, const Request& r) const {
  auto days = co_await priceRepo_->GetAvailableDaysAsync(r.ctx());
  if (!days) co_return writeStoreFailure(w, "Error fetching available days", days.error());
  json::Value list = json::Value::array();
  for (const auto& d : *days) list.push_back(d);
  writeJSON(w, http::status::ok, list);
}

Task Server::handleLatestPrice(ResponseWriter& w, const Request& r) const {
  auto latest = co_await priceRepo_->GetLatestAsync(r.ctx());
  if (!latest) co_return writeStoreFailure(w, "Error fetching latest price", latest.error());
  if (!*latest) co_return writeError(w, http::status::not_found, "No price data available");
  writeJSONText(w, http::status::ok, PriceJSON(**latest));
}

}  // namespace morva::api
