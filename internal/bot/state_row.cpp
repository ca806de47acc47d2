#include "internal/bot/state_row.h"

#include <utility>

namespace morva::bot {

models::GridState StateRow(const engine::State& state, std::optional<Time> lastSRRefresh) {
  models::GridState row;
  row.BasePrice = state.BasePrice;
  row.GridLevelsJSON = strategy::EncodeGrid(state.Grid);
  row.TradesExecuted = state.TradesExecuted;
  row.TotalProfit = state.TotalProfit;
  row.LastSRRefresh = lastSRRefresh;
  if (state.wallet) {
    const engine::Wallet& w = *state.wallet;
    // The store keeps a starting point it already has, so the P&L after any number of restarts
    // is measured against the very first start.
    models::SetPaperWallet(row, {w.ETHBalance, w.USDCBalance, w.TotalGas,
                                 engine::EncodePaperTrades(w.Trades), w.StartTime, w.InitialETH,
                                 w.InitialUSDC});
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
