// Price endpoints: the recorded ETH prices by trading day, the days that have prices, and the
// latest price. Day lists use the compact {"t", "p"} record that the charts read.
#include "internal/api/server.h"
#include "internal/repository/tradingday.h"

namespace morva::api {
namespace {

// priceJSON: "t" milliseconds since the epoch (sub-millisecond part dropped), "p" USD per ETH.
json::Value priceJSON(const models::PricePoint& p) {
  json::Value v = json::Value::object();
  v["t"] = p.Timestamp.UnixMillis();
  v["p"] = p.Price;
  return v;
}

// Always a list, so a day without prices is [] rather than null.
json::Value priceList(const std::vector<models::PricePoint>& prices) {
  json::Value list = json::Value::array();
  for (const auto& p : prices) list.push_back(priceJSON(p));
  return list;
}

}  // namespace

void Server::handlePricesToday(ResponseWriter& w, const Request& r) const {
  auto prices = priceRepo_->GetByDay(r.ctx(), repository::TradingDayNow());
  if (!prices) return writeStoreFailure(w, "Error fetching today's prices", prices.error());
  writeJSON(w, http::status::ok, priceList(*prices));
}

void Server::handlePricesByDay(ResponseWriter& w, const Request& r) const {
  // Not validated here: the database rejects text that is not a date.
  std::string date = r.PathValue("date");
  auto prices = priceRepo_->GetByDay(r.ctx(), date);
  if (!prices) return writeStoreFailure(w, "Error fetching prices for " + date, prices.error());
  writeJSON(w, http::status::ok, priceList(*prices));
}

void Server::handleAvailableDays(ResponseWriter& w, const Request& r) const {
  auto days = priceRepo_->GetAvailableDays(r.ctx());
  if (!days) return writeStoreFailure(w, "Error fetching available days", days.error());
  json::Value list = json::Value::array();
  for (const auto& d : *days) list.push_back(d);
  writeJSON(w, http::status::ok, list);
}

void Server::handleLatestPrice(ResponseWriter& w, const Request& r) const {
  auto latest = priceRepo_->GetLatest(r.ctx());
  if (!latest) return writeStoreFailure(w, "Error fetching latest price", latest.error());
  if (!*latest) return writeError(w, http::status::not_found, "No price data available");
  writeJSON(w, http::status::ok, priceJSON(**latest));
}

}  // namespace morva::api
