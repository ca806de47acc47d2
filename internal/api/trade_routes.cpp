// Trade endpoints: trades by trading day in the compact chart record, the most recent trades as
// full records, and the statistics over all trades.
#include "internal/api/server.h"
#include "internal/repository/tradingday.h"

namespace morva::api {
namespace {

// tradeJSON: "t" in epoch milliseconds, side, price, qty, gridLevel (left out when the trade has
// none; level 0 is kept), usdValue.
json::Value tradeJSON(const models::Trade& t) {
  json::Value v = json::Value::object();
  v["t"] = t.Timestamp.UnixMillis();
  v["side"] = t.Side;
  v["price"] = t.Price;
  v["qty"] = t.Quantity;
  if (t.GridLevel) v["gridLevel"] = *t.GridLevel;
  v["usdValue"] = t.USDValue;
  return v;
}

json::Value tradeList(const std::vector<models::Trade>& trades) {
  json::Value list = json::Value::array();
  for (const auto& t : trades) list.push_back(tradeJSON(t));
  return list;
}

}  // namespace

Task Server::handleTradesToday(ResponseWriter& w, const Request& r) const {
  auto trades = co_await tradeRepo_->GetByDayAsync(r.ctx(), repository::TradingDayNow());
  if (!trades) co_return writeStoreFailure(w, "Error fetching today's trades", trades.error());
  writeJSON(w, http::status::ok, tradeList(*trades));
}

Task Server::handleTradesByDay(ResponseWriter& w, const Request& r) const {
  std::string date = r.PathValue("date");
  auto trades = co_await tradeRepo_->GetByDayAsync(r.ctx(), date);
  if (!trades) co_return writeStoreFailure(w, "Error fetching trades for " + date, trades.error());
  writeJSON(w, http::status::ok, tradeList(*trades));
}

Task Server::handleAllTrades(ResponseWriter& w, const Request& r) const {
  auto trades = co_await tradeRepo_->GetAllAsync(r.ctx(), parseLimit(r));
  if (!trades) co_return writeStoreFailure(w, "Error fetching all trades", trades.error());
  // The front end tells "no trades at all" by null here, unlike the day lists.
  if (trades->empty()) co_return writeJSON(w, http::status::ok, nullptr);
  writeJSON(w, http::status::ok, json::Value(*trades));
}

Task Server::handleTradeStats(ResponseWriter& w, const Request& r) const {
  auto stats = co_await tradeRepo_->GetStatsAsync(r.ctx());
  if (!stats) co_return writeStoreFailure(w, "Error fetching trade stats", stats.error());
  writeJSON(w, http::status::ok, json::Value(*stats));
}

}  // namespace morva::api
