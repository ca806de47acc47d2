// Wallet endpoints: the paper wallet of the active grid state with its P&L at the latest price,
// and the wallet's value beside the value of simply holding the starting balances, over a trading
// day. The balances in force at any moment come from the wallet's own trade list, where each
// trade keeps the balances it left behind. A list kept in paper_trade is not read whole: the
// counts and the balances by time kept beside its entries answer, so a year of trades costs what
// a day does; only a list whose entries could not all be judged there is read and decoded.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "internal/api/server.h"
#include "internal/engine/valuation.h"
#include "internal/engine/wallet.h"
#include "internal/repository/tradingday.h"

namespace morva::api {
namespace {

// A day of prices every few seconds would be tens of thousands of points; a chart needs far fewer.
constexpr size_t kMaxHistoryPoints = 1000;

// The balances a trade left behind, from when it happened.
struct Balances {
  Time since;
  engine::BalSnap balances;
};

struct WalletTrades {
  std::vector<Balances> after;  // oldest first
  int64_t buys = 0;
  int64_t sells = 0;
};

// The trades as the bot itself reads them, so the counts here are the ones its status lines
// give. An entry without a readable time still counts but says nothing about the balances.
WalletTrades readTrades(const std::string& text) {
  WalletTrades out;
  for (const engine::PaperTrade& t : engine::DecodePaperTrades(text)) {
    ++(t.Direction == engine::Side::kBuy ? out.buys : out.sells);
    auto at = ParseRFC3339(t.Timestamp);
    if (!at) continue;
    out.after.push_back({*at, t.BalanceAfter});
  }
  std::stable_sort(out.after.begin(), out.after.end(),
                   [](const Balances& a, const Balances& b) { return a.since < b.since; });
  return out;
}

// Every member of the wallet answer, null: no wallet yet.
json::Value emptyWallet() {
  json::Value v = json::Value::object();
  for (const char* key :
       {"eth", "usdc", "gasSpentEth", "initialEth", "initialUsdc", "startTime", "runningSeconds",
        "buyCount", "sellCount", "price", "priceTime", "startPrice", "value", "startValue", "pnl",
        "pnlPercent", "hodlValue", "pnlVsHodl", "pnlVsHodlPercent", "gasSpentUsd"}) {
    v[key] = nullptr;
  }
  return v;
}

using repository::GridStateRepo;

// Only the whole list tells what its entries hold when their facts are not all known.
bool NeedsWholeList(const Result<std::optional<GridStateRepo::WalletSummary>>& summary) {
  return summary && *summary && (*summary)->list && !(*summary)->known;
}

// The whole wallet as a summary with no list: its trades are in Trades.
Result<std::optional<GridStateRepo::WalletSummary>> WholeWallet(
    Result<std::optional<models::PaperWallet>> whole) {
  if (!whole) return Fail(whole.error());
  if (!*whole) return std::nullopt;
  GridStateRepo::WalletSummary out;
  out.wallet = std::move(**whole);
  return out;
}

}  // namespace

Task Server::handleWallet(ResponseWriter& w, const Request& r) const {
  auto summary = co_await gridRepo_->GetWalletSummaryAsync(r.ctx());
  if (NeedsWholeList(summary)) {
    summary = WholeWallet(co_await gridRepo_->GetPaperWalletAsync(r.ctx()));
  }
  if (!summary) co_return writeStoreFailure(w, "Error fetching paper wallet", summary.error());
  json::Value v = emptyWallet();
  if (!*summary) co_return writeJSON(w, http::status::ok, v);
  const models::PaperWallet& pw = (*summary)->wallet;

  auto latest = co_await priceRepo_->GetLatestAsync(r.ctx());
  if (!latest) co_return writeStoreFailure(w, "Error fetching latest price", latest.error());
  std::optional<models::PricePoint> start;
  if (pw.StartTime) {
    auto at = co_await priceRepo_->GetAtAsync(r.ctx(), *pw.StartTime);
    if (!at) co_return writeStoreFailure(w, "Error fetching starting price", at.error());
    start = *at;
  }

  WalletTrades trades;
  if ((*summary)->list) {
    trades.buys = (*summary)->buys;
    trades.sells = (*summary)->sells;
  } else {
    trades = readTrades(pw.Trades);
  }
  v["eth"] = pw.ETHBalance;
  v["usdc"] = pw.USDCBalance;
  v["gasSpentEth"] = pw.TotalGasSpent;
  v["initialEth"] = pw.InitialETH;
  v["initialUsdc"] = pw.InitialUSDC;
  if (pw.StartTime) {
    v["startTime"] = pw.StartTime->UTCMillis();
    auto running = Time::Now().Sub(*pw.StartTime);
    v["runningSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(running).count();
  }
  v["buyCount"] = trades.buys;
  v["sellCount"] = trades.sells;
  if (!*latest) co_return writeJSON(w, http::status::ok, v);

  const double price = (*latest)->Price;
  std::optional<double> startPrice;
  if (start) startPrice = start->Price;
  const engine::Valuation value = engine::Valuation::At(
      {pw.InitialETH, pw.InitialUSDC}, {pw.ETHBalance, pw.USDCBalance}, price, startPrice);
  v["price"] = price;
  v["priceTime"] = (*latest)->Timestamp.UnixMillis();
  if (start) {
    v["startPrice"] = start->Price;
    v["startValue"] = *value.StartValue;
    v["pnl"] = *value.PnL();
    v["pnlPercent"] = *value.PnLPercent();
  }
  v["value"] = value.Value;
  v["hodlValue"] = value.HodlValue;
  v["pnlVsHodl"] = value.PnLVsHodl();
  v["pnlVsHodlPercent"] = value.PnLVsHodlPercent();
  v["gasSpentUsd"] = pw.TotalGasSpent * price;
  writeJSON(w, http::status::ok, v);
}

Task Server::writeWalletHistory(ResponseWriter& w, const Request& r, std::string day) const {
  auto summary = co_await gridRepo_->GetWalletSummaryAsync(r.ctx());
  if (NeedsWholeList(summary)) {
    summary = WholeWallet(co_await gridRepo_->GetPaperWalletAsync(r.ctx()));
  }
  if (!summary) co_return writeStoreFailure(w, "Error fetching paper wallet", summary.error());
  json::Value list = json::Value::array();
  if (!*summary) co_return writeJSON(w, http::status::ok, list);
  auto prices = co_await priceRepo_->GetByDayAsync(r.ctx(), day);
  if (!prices) co_return writeStoreFailure(w, "Error fetching prices for " + day, prices.error());
  const GridStateRepo::WalletSummary& s = **summary;
  const models::PaperWallet& pw = s.wallet;

  // Prices from before the wallet existed say nothing about it.
  std::vector<const models::PricePoint*> points;
  for (const auto& p : *prices) {
    if (!pw.StartTime || !(p.Timestamp < *pw.StartTime)) points.push_back(&p);
  }
  const size_t step = (points.size() + kMaxHistoryPoints - 1) / kMaxHistoryPoints;
  WalletTrades trades;
  if (!s.list) {
    trades = readTrades(pw.Trades);
  } else if (!points.empty()) {
    // The day's prices come oldest first, so the balances held over them are those of the last
    // trade at or before the first and of the trades up to the last.
    auto held = co_await gridRepo_->GetBalancesAsync(r.ctx(), *s.list, s.count,
                                                     points.front()->Timestamp,
                                                     points.back()->Timestamp);
    if (!held) co_return writeStoreFailure(w, "Error fetching paper wallet", held.error());
    trades.after.reserve(held->size());
    for (const auto& b : *held) trades.after.push_back({b.at, {b.eth, b.usdc}});
  }
  const engine::BalSnap initial{pw.InitialETH, pw.InitialUSDC};
  Balances held{Time(), initial};
  size_t next = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const models::PricePoint& p = *points[i];
    while (next < trades.after.size() && !(p.Timestamp < trades.after[next].since)) {
      held = trades.after[next++];
    }
    // Thinned evenly, the latest point always kept.
    if (i % step != 0 && i + 1 != points.size()) continue;
    json::Value point = json::Value::object();
    point["t"] = p.Timestamp.UnixMillis();
    const engine::Valuation at = engine::Valuation::At(initial, held.balances, p.Price);
    point["value"] = at.Value;
    point["hodl"] = at.HodlValue;
    list.push_back(std::move(point));
  }
  writeJSON(w, http::status::ok, list);
}

Task Server::handleWalletHistoryToday(ResponseWriter& w, const Request& r) const {
  return writeWalletHistory(w, r, repository::TradingDayNow());
}

Task Server::handleWalletHistoryByDay(ResponseWriter& w, const Request& r) const {
  // Not validated here: the database rejects text that is not a date.
  return writeWalletHistory(w, r, r.PathValue("date"));
}

}  // namespace morva::api
