// The current grid: the active grid state with its levels embedded as JSON.
#include "internal/api/server.h"
#include "internal/strategy/grid.h"

namespace morva::api {

Task Server::handleGridCurrent(ResponseWriter& w, const Request& r) const {
  auto state = co_await gridRepo_->GetActiveAsync(r.ctx());
  if (!state) co_return writeStoreFailure(w, "Error fetching grid state", state.error());

  json::Value v = json::Value::object();
  if (!*state) {
    // Before the bot has saved a grid: the same shape, empty, without a time.
    v["basePrice"] = nullptr;
    v["grid"] = json::Value::array();
    v["tradesExecuted"] = 0;
    v["totalProfit"] = 0;
    co_return writeJSON(w, http::status::ok, v);
  }

  const models::GridState& gs = **state;
  json::Value grid = json::Value::array();
  if (!gs.GridLevelsJSON.empty()) {
    // jsonb hands the levels back with their members re-ordered; decoding and encoding them
    // again serves each level in its own member order. A grid that does not decode is an error:
    // an answer with a broken grid would be worse.
    auto levels = strategy::DecodeGrid(gs.GridLevelsJSON);
    if (!levels) co_return writeStoreFailure(w, "Error fetching grid state", levels.error());
    auto parsed = json::Parse(strategy::EncodeGrid(*levels));
    if (!parsed) co_return writeStoreFailure(w, "Error fetching grid state", parsed.error());
    grid = std::move(*parsed);
  }
  v["basePrice"] = gs.BasePrice ? json::Value(*gs.BasePrice) : json::Value(nullptr);
  v["grid"] = std::move(grid);
  v["tradesExecuted"] = gs.TradesExecuted;
  v["totalProfit"] = gs.TotalProfit;
  v["lastUpdate"] = gs.UpdatedAt.UTCMillis();
  writeJSON(w, http::status::ok, v);
}

}  // namespace morva::api
