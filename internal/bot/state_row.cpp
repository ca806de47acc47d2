#include "internal/bot/state_row.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace morva::bot {

models::GridState StateRow(const engine::State& state, std::optional<Time> lastSRRefresh,
                           size_t storedTrades) {
  models::GridState row;
  row.BasePrice = state.BasePrice;
  row.GridLevelsJSON = strategy::EncodeGrid(state.Grid);
  row.TradesExecuted = state.TradesExecuted;
  row.TotalProfit = state.TotalProfit;
  row.LastSRRefresh = lastSRRefresh;
  if (state.Holdings) {
    const engine::Wallet& w = *state.Holdings;
    // The store keeps a starting point it already has, so the P&L after any number of restarts
    // is measured against the very first start.
    // Only the trades not stored yet, so that writing a trade costs the same however many
    // came before it.
    const size_t from = std::min(storedTrades, w.Trades.size());
    const std::vector<engine::PaperTrade> unstored(w.Trades.begin() + from, w.Trades.end());
    models::SetPaperWallet(row, {w.ETHBalance, w.USDCBalance, w.TotalGas,
                                 engine::EncodePaperTrades(unstored), w.StartTime, w.InitialETH,
                                 w.InitialUSDC});
    row.PaperTradeCount = static_cast<int64_t>(w.Trades.size());
  }
  return row;
}

Result<std::optional<engine::State>> GridPartOf(const models::GridState& row) {
  if (row.GridLevelsJSON.empty() || row.GridLevelsJSON == "null") return std::nullopt;
  auto grid = strategy::DecodeGrid(row.GridLevelsJSON);
  if (!grid) return Fail(Error::Wrap("unmarshal grid", grid.error()));
  engine::State s;
  s.Grid = std::move(*grid);
  s.TradesExecuted = row.TradesExecuted;
  s.TotalProfit = row.TotalProfit;
  if (row.BasePrice) s.BasePrice = *row.BasePrice;
  return s;
}

engine::Wallet WalletOf(const models::PaperWallet& pw, Time start, std::optional<Error>* problem) {
  engine::Wallet w;
  w.ETHBalance = pw.ETHBalance;
  w.USDCBalance = pw.USDCBalance;
  w.TotalGas = pw.TotalGasSpent;
  w.InitialETH = pw.InitialETH;
  w.InitialUSDC = pw.InitialUSDC;
  w.StartTime = pw.StartTime.value_or(start);
  engine::PaperTradeList list = engine::ReadPaperTrades(pw.Trades);
  w.Trades = std::move(list.trades);
  if (problem) *problem = std::move(list.problem);
  return w;
}

}  // namespace morva::bot
