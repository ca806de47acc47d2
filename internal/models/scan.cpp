#include "internal/models/scan.h"

namespace morva::models {
namespace {

// A table whose columns do not match its record (a schema out of step with the code) must fail
// loudly rather than fill fields from the wrong columns.
Status CheckColumns(const db::Row& row, int want) {
  if (row.Columns() != want) {
    return Fail(Errorf("row has %d columns, expected %d", row.Columns(), want));
  }
  return Ok();
}

template <typename T, typename Scan>
Result<std::vector<T>> Collect(db::Rows& rows, Scan scan) {
  std::vector<T> out;
  while (rows.Next()) {
    MORVA_TRY(T record, scan(rows.row()));
    out.push_back(std::move(record));
  }
  if (auto err = rows.Err()) return Fail(*err);
  return out;
}

}  // namespace

Result<PricePoint> scanPrice(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, 6));
  PricePoint p;
  MORVA_TRY(p.ID, row.Int(0));
  MORVA_TRY(p.Timestamp, row.Timestamp(1));
  MORVA_TRY(p.Price, row.Float(2));
  MORVA_TRY(p.TradingDay, row.Date(3));
  MORVA_TRY(p.Source, row.Text(4));
  MORVA_TRY(p.CreatedAt, row.Timestamp(5));
  return p;
}

Result<Trade> scanTrade(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, 13));
  Trade t;
  MORVA_TRY(t.ID, row.Int(0));
  MORVA_TRY(t.Timestamp, row.Timestamp(1));
  MORVA_TRY(t.TradingDay, row.Date(2));
  MORVA_TRY(t.Side, row.Text(3));
  MORVA_TRY(t.Price, row.Float(4));
  MORVA_TRY(t.Quantity, row.Float(5));
  MORVA_TRY(t.USDValue, row.Float(6));
  MORVA_TRY(t.GridLevel, row.OptInt(7));
  MORVA_TRY(t.TxHash, row.OptText(8));
  MORVA_TRY(t.IsPaperTrade, row.Bool(9));
  MORVA_TRY(t.SlippagePercent, row.OptFloat(10));
  MORVA_TRY(t.GasCostETH, row.OptFloat(11));
  MORVA_TRY(t.CreatedAt, row.Timestamp(12));
  return t;
}

Result<SupportResistance> scanSR(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, 10));
  SupportResistance sr;
  MORVA_TRY(sr.ID, row.Int(0));
  MORVA_TRY(sr.Timestamp, row.Timestamp(1));
  MORVA_TRY(sr.Method, row.Text(2));
  MORVA_TRY(sr.LookbackDays, row.Int(3));
  MORVA_TRY(sr.Support, row.Float(4));
  MORVA_TRY(sr.Resistance, row.Float(5));
  MORVA_TRY(sr.Midpoint, row.Float(6));
  MORVA_TRY(sr.AvgPrice, row.OptFloat(7));
  MORVA_TRY(sr.GridRecalculated, row.Bool(8));
  MORVA_TRY(sr.CreatedAt, row.Timestamp(9));
  return sr;
}

Result<GridState> scanGridState(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, 16));
  GridState gs;
  MORVA_TRY(gs.ID, row.Int(0));
  MORVA_TRY(gs.BasePrice, row.OptFloat(1));
  MORVA_TRY(auto levels, row.OptText(2));
  gs.GridLevelsJSON = levels.value_or("");
  MORVA_TRY(gs.TradesExecuted, row.Int(3));
  MORVA_TRY(gs.TotalProfit, row.Float(4));
  MORVA_TRY(gs.LastSRRefresh, row.OptTimestamp(5));
  MORVA_TRY(gs.IsActive, row.Bool(6));
  MORVA_TRY(gs.CreatedAt, row.Timestamp(7));
  MORVA_TRY(gs.UpdatedAt, row.Timestamp(8));
  MORVA_TRY(gs.PaperETHBalance, row.OptFloat(9));
  MORVA_TRY(gs.PaperUSDCBalance, row.OptFloat(10));
  MORVA_TRY(gs.PaperTotalGasSpent, row.OptFloat(11));
  MORVA_TRY(auto trades, row.OptText(12));
  gs.PaperTradesJSON = trades.value_or("");
  MORVA_TRY(gs.PaperStartTime, row.OptTimestamp(13));
  MORVA_TRY(gs.PaperInitialETH, row.OptFloat(14));
  MORVA_TRY(gs.PaperInitialUSDC, row.OptFloat(15));
  return gs;
}

Result<std::vector<PricePoint>> collectPrices(db::Rows& rows) {
  return Collect<PricePoint>(rows, scanPrice);
}

Result<std::vector<Trade>> collectTrades(db::Rows& rows) {
  return Collect<Trade>(rows, scanTrade);
}

Result<std::vector<SupportResistance>> collectSRs(db::Rows& rows) {
  return Collect<SupportResistance>(rows, scanSR);
}

}  // namespace morva::models
