/*
 * Turns database rows into model records, one reader per record type, and a cursor of rows into a
 * vector of them. A reader first checks the row's column count, then fetches each field at the
 * position its column list gives for the name. The first step that fails ends the read with its
 * error, so a half-filled record is never returned. The list functions differ only in record type
 * and reader and share one loop. Nothing is kept between calls; only the caller's cursor moves.
 */
#include "internal/models/scan.h"

#include "internal/models/columns.h"

namespace morva::models {
namespace {

// A table whose columns do not match its record (a schema out of step with the code) must fail
// loudly rather than fill fields from the wrong columns.
Status CheckColumns(const db::Row& row, int want) {
  // Only the number of columns is compared, not their names or types: a wrong type is left to the
  // typed getters, and the order rests on the statement having selected the column list. A trade
  // row of 12 columns gives "row has 12 columns, expected 13".
  if (row.Columns() != want) {
    return Fail(Errorf("row has %d columns, expected %d", row.Columns(), want));
  }
  return Ok();
}

// Drains the cursor through `scan`, which must return a Result holding a T. The caller's cursor is
// advanced in place: a failed row ends the loop with the rows after it unread and the records so
// far discarded. A cursor without rows gives an empty vector, not an error.
template <typename T, typename Scan>
Result<std::vector<T>> Collect(db::Rows& rows, Scan scan) {
  std::vector<T> out;
  while (rows.Next()) {
    MORVA_TRY(T record, scan(rows.row()));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

Result<PricePoint> scanPrice(const db::Row& row) {
  // Must come before the field reads, because the positions used below are meant for a row of
  // exactly this width.
  MORVA_RETURN_IF_ERROR(CheckColumns(row, kPrice.count()));
  PricePoint p;
  MORVA_TRY(p.ID, row.Int(kPrice["id"]));
  MORVA_TRY(p.Timestamp, row.Timestamp(kPrice["timestamp"]));
  MORVA_TRY(p.Price, row.Float(kPrice["price"]));
  MORVA_TRY(p.TradingDay, row.Date(kPrice["trading_day"]));
  MORVA_TRY(p.Source, row.Text(kPrice["source"]));
  MORVA_TRY(p.CreatedAt, row.Timestamp(kPrice["created_at"]));
  return p;
}

Result<Trade> scanTrade(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, kTrade.count()));
  Trade t;
  MORVA_TRY(t.ID, row.Int(kTrade["id"]));
  MORVA_TRY(t.Timestamp, row.Timestamp(kTrade["timestamp"]));
  MORVA_TRY(t.TradingDay, row.Date(kTrade["trading_day"]));
  MORVA_TRY(t.Side, row.Text(kTrade["side"]));
  MORVA_TRY(t.Price, row.Float(kTrade["price"]));
  MORVA_TRY(t.Quantity, row.Float(kTrade["quantity"]));
  MORVA_TRY(t.USDValue, row.Float(kTrade["usd_value"]));
  // The optional getters keep NULL as an absent value, so a trade without a grid level stays
  // distinct from one at level 0.
  MORVA_TRY(t.GridLevel, row.OptInt(kTrade["grid_level"]));
  MORVA_TRY(t.TxHash, row.OptText(kTrade["tx_hash"]));
  MORVA_TRY(t.IsPaperTrade, row.Bool(kTrade["is_paper_trade"]));
  MORVA_TRY(t.SlippagePercent, row.OptFloat(kTrade["slippage_percent"]));
  MORVA_TRY(t.GasCostETH, row.OptFloat(kTrade["gas_cost_eth"]));
  MORVA_TRY(t.CreatedAt, row.Timestamp(kTrade["created_at"]));
  return t;
}

Result<SupportResistance> scanSR(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, kSR.count()));
  SupportResistance sr;
  MORVA_TRY(sr.ID, row.Int(kSR["id"]));
  MORVA_TRY(sr.Timestamp, row.Timestamp(kSR["timestamp"]));
  MORVA_TRY(sr.Method, row.Text(kSR["method"]));
  MORVA_TRY(sr.LookbackDays, row.Int(kSR["lookback_days"]));
  MORVA_TRY(sr.Support, row.Float(kSR["support"]));
  MORVA_TRY(sr.Resistance, row.Float(kSR["resistance"]));
  MORVA_TRY(sr.Midpoint, row.Float(kSR["midpoint"]));
  MORVA_TRY(sr.AvgPrice, row.OptFloat(kSR["avg_price"]));
  MORVA_TRY(sr.GridRecalculated, row.Bool(kSR["grid_recalculated"]));
  MORVA_TRY(sr.CreatedAt, row.Timestamp(kSR["created_at"]));
  return sr;
}

Result<GridState> scanGridState(const db::Row& row) { return scanGridStateLeading(row, 0); }

// `extra` only widens the accepted row; nothing past grid_state's own columns is read here. With
// 18 columns and an `extra` of 2 the row must have exactly 20, and the caller finds its own
// figures at positions 18 and 19, counted from 0.
Result<GridState> scanGridStateLeading(const db::Row& row, int extra) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, kGridState.count() + extra));
  GridState gs;
  MORVA_TRY(gs.ID, row.Int(kGridState["id"]));
  MORVA_TRY(gs.BasePrice, row.OptFloat(kGridState["base_price"]));
  MORVA_TRY(auto levels, row.OptText(kGridState["grid_levels_json"]));
  // NULL becomes an empty string, which is not valid JSON, so a user of the field must test for
  // empty before parsing it. The paper trades below are treated the same way.
  gs.GridLevelsJSON = levels.value_or("");
  MORVA_TRY(gs.TradesExecuted, row.Int(kGridState["trades_executed"]));
  MORVA_TRY(gs.TotalProfit, row.Float(kGridState["total_profit"]));
  MORVA_TRY(gs.LastSRRefresh, row.OptTimestamp(kGridState["last_sr_refresh"]));
  MORVA_TRY(gs.IsActive, row.Bool(kGridState["is_active"]));
  MORVA_TRY(gs.CreatedAt, row.Timestamp(kGridState["created_at"]));
  MORVA_TRY(gs.UpdatedAt, row.Timestamp(kGridState["updated_at"]));
  MORVA_TRY(gs.PaperETHBalance, row.OptFloat(kGridState["paper_eth_balance"]));
  MORVA_TRY(gs.PaperUSDCBalance, row.OptFloat(kGridState["paper_usdc_balance"]));
  MORVA_TRY(gs.PaperTotalGasSpent, row.OptFloat(kGridState["paper_total_gas_spent"]));
  MORVA_TRY(auto trades, row.OptText(kGridState["paper_trades_json"]));
  gs.PaperTradesJSON = trades.value_or("");
  MORVA_TRY(gs.PaperStartTime, row.OptTimestamp(kGridState["paper_start_time"]));
  MORVA_TRY(gs.PaperInitialETH, row.OptFloat(kGridState["paper_initial_eth"]));
  MORVA_TRY(gs.PaperInitialUSDC, row.OptFloat(kGridState["paper_initial_usdc"]));
  MORVA_TRY(gs.PaperTradeList, row.OptInt(kGridState["paper_trade_list"]));
  MORVA_TRY(gs.PaperTradeCount, row.OptInt(kGridState["paper_trade_count"]));
  return gs;
}

Result<ChainTx> scanChainTx(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, kChainTx.count()));
  ChainTx t;
  MORVA_TRY(t.ID, row.Int(kChainTx["id"]));
  MORVA_TRY(t.Kind, row.Text(kChainTx["kind"]));
  MORVA_TRY(t.Intent, row.Text(kChainTx["intent"]));
  // A swap's columns, empty in an approval's row (the table keeps them filled for a swap).
  MORVA_TRY(auto level, row.OptInt(kChainTx["grid_level"]));
  MORVA_TRY(auto side, row.OptText(kChainTx["side"]));
  // Wei amounts stay text because they outgrow a signed 64-bit integer, which ends near 9.22e18:
  // 10 ETH is already 10^19 wei.
  MORVA_TRY(auto eth, row.OptText(kChainTx["eth_amount_wei"]));
  MORVA_TRY(auto tick, row.OptFloat(kChainTx["tick_price"]));
  // Unlike in a trade, NULL is flattened to 0 here, so an approval's row and a swap at level 0
  // both show GridLevel 0; the level alone cannot tell them apart.
  t.GridLevel = static_cast<int>(level.value_or(0));
  t.Side = side.value_or("");
  t.ETHAmountWei = eth.value_or("");
  t.TickPrice = tick.value_or(0);
  MORVA_TRY(t.TokenLimit, row.Text(kChainTx["token_limit"]));
  MORVA_TRY(t.ChainID, row.Int(kChainTx["chain_id"]));
  MORVA_TRY(t.From, row.Text(kChainTx["from_address"]));
  MORVA_TRY(t.Nonce, row.Int(kChainTx["nonce"]));
  MORVA_TRY(t.TxHash, row.Text(kChainTx["tx_hash"]));
  MORVA_TRY(t.RawTx, row.Text(kChainTx["raw_tx"]));
  MORVA_TRY(t.MaxFeePerGas, row.Text(kChainTx["max_fee_per_gas"]));
  MORVA_TRY(t.MaxPriorityFeePerGas, row.Text(kChainTx["max_priority_fee_per_gas"]));
  MORVA_TRY(t.GasLimit, row.Int(kChainTx["gas_limit"]));
  MORVA_TRY(t.State, row.Text(kChainTx["state"]));
  MORVA_TRY(t.SignedAt, row.Timestamp(kChainTx["signed_at"]));
  MORVA_TRY(t.SentAt, row.OptTimestamp(kChainTx["sent_at"]));
  MORVA_TRY(t.MinedAt, row.OptTimestamp(kChainTx["mined_at"]));
  MORVA_TRY(t.SettledAt, row.OptTimestamp(kChainTx["settled_at"]));
  MORVA_TRY(t.UpdatedAt, row.Timestamp(kChainTx["updated_at"]));
  MORVA_TRY(t.BlockNumber, row.OptInt(kChainTx["block_number"]));
  MORVA_TRY(t.BlockHash, row.OptText(kChainTx["block_hash"]));
  MORVA_TRY(t.GasUsed, row.OptText(kChainTx["gas_used"]));
  MORVA_TRY(t.EffectiveGasPrice, row.OptText(kChainTx["effective_gas_price"]));
  MORVA_TRY(t.LastError, row.OptText(kChainTx["last_error"]));
  return t;
}

Result<TradingStop> scanTradingStop(const db::Row& row) {
  MORVA_RETURN_IF_ERROR(CheckColumns(row, kTradingStop.count()));
  TradingStop s;
  MORVA_TRY(s.ID, row.Int(kTradingStop["id"]));
  MORVA_TRY(s.Limit, row.Text(kTradingStop["limit_name"]));
  MORVA_TRY(s.Setting, row.Float(kTradingStop["setting"]));
  MORVA_TRY(s.Figure, row.Float(kTradingStop["figure"]));
  MORVA_TRY(s.Reason, row.Text(kTradingStop["reason"]));
  MORVA_TRY(s.StoppedAt, row.Timestamp(kTradingStop["stopped_at"]));
  MORVA_TRY(s.ResumedAt, row.OptTimestamp(kTradingStop["resumed_at"]));
  MORVA_TRY(s.ResumeReason, row.OptText(kTradingStop["resume_reason"]));
  return s;
}

// The record type has to be named because the arguments do not let the compiler deduce it. The
// reader runs once per row, so the width check is repeated for each.
Result<std::vector<PricePoint>> collectPrices(db::Rows& rows) {
  return Collect<PricePoint>(rows, scanPrice);
}

Result<std::vector<Trade>> collectTrades(db::Rows& rows) {
  return Collect<Trade>(rows, scanTrade);
}

Result<std::vector<SupportResistance>> collectSRs(db::Rows& rows) {
  return Collect<SupportResistance>(rows, scanSR);
}

Result<std::vector<ChainTx>> collectChainTxs(db::Rows& rows) {
  return Collect<ChainTx>(rows, scanChainTx);
}

Result<std::vector<TradingStop>> collectTradingStops(db::Rows& rows) {
  return Collect<TradingStop>(rows, scanTradingStop);
}

}  // namespace morva::models
