/*
 * Turns the row records into JSON and maps the paper wallet to and from its fields in a grid_state
 * row. Each to_json starts from an empty object and assigns keys in field order, leaving times,
 * optionals and raw JSON text to the small helpers above them. Two helpers treat an absent value
 * differently: PutIfPresent leaves the key out, while OrNull writes it as null. The wallet check
 * stands apart from the mapping, which copies figures without judging them.
 */
#include "internal/models/models.h"

#include <cmath>
#include <utility>

#include "internal/platform/format.h"

namespace morva::models {

// Comparing with 0 already turns away NaN, but positive infinity would pass it, so finiteness is
// tested as well. Zero is accepted.
bool IsStoredAmount(double v) { return std::isfinite(v) && v >= 0; }

bool HasPaperWallet(const GridState& row) { return row.PaperETHBalance.has_value(); }

// A row without a wallet gives the same result as one with a wallet of zeros, so a caller that
// must tell them apart asks HasPaperWallet first.
PaperWallet PaperWalletOf(const GridState& row) {
  PaperWallet pw;
  pw.ETHBalance = row.PaperETHBalance.value_or(0);
  pw.USDCBalance = row.PaperUSDCBalance.value_or(0);
  pw.TotalGasSpent = row.PaperTotalGasSpent.value_or(0);
  pw.Trades = row.PaperTradesJSON;
  pw.StartTime = row.PaperStartTime;
  pw.InitialETH = row.PaperInitialETH.value_or(0);
  pw.InitialUSDC = row.PaperInitialUSDC.value_or(0);
  return pw;
}

// Every amount becomes present, even when it is 0, so HasPaperWallet is true afterwards. Only the
// start time can stay absent, when the wallet has none.
void SetPaperWallet(GridState& row, const PaperWallet& pw) {
  row.PaperETHBalance = pw.ETHBalance;
  row.PaperUSDCBalance = pw.USDCBalance;
  row.PaperTotalGasSpent = pw.TotalGasSpent;
  row.PaperTradesJSON = pw.Trades;
  row.PaperStartTime = pw.StartTime;
  row.PaperInitialETH = pw.InitialETH;
  row.PaperInitialUSDC = pw.InitialUSDC;
}

// The ETH balance is tested for finiteness alone: -0.002 passes there, while the same value as
// USDC balance returns "USDC balance -0.002".
std::optional<std::string> CorruptWalletFigure(const PaperWallet& pw) {
  if (!std::isfinite(pw.ETHBalance)) return Sprintf("ETH balance %g", pw.ETHBalance);
  // The order of this list decides which figure is named when several are bad.
  const std::pair<const char*, double> amounts[] = {
      {"USDC balance", pw.USDCBalance},
      {"gas spent", pw.TotalGasSpent},
      {"initial ETH", pw.InitialETH},
      {"initial USDC", pw.InitialUSDC},
  };
  for (const auto& [name, value] : amounts) {
    if (!IsStoredAmount(value)) return Sprintf("%s %g", name, value);
  }
  return std::nullopt;
}

namespace {

json::Value TimeValue(const Time& t) { return t.RFC3339Nano(); }

template <typename T>
json::Value OrNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Overload resolution prefers this plain function to the template for an optional Time, so times
// take the same text form as everywhere else.
json::Value OrNull(const std::optional<Time>& v) {
  return v ? TimeValue(*v) : json::Value(nullptr);
}

template <typename T>
void PutIfPresent(json::Value& out, const char* key, const std::optional<T>& v) {
  // Indexing with a new key creates it, so the test must come first for an absent value to leave
  // no key.
  if (v) out[key] = *v;
}

void PutIfPresent(json::Value& out, const char* key, const std::optional<Time>& v) {
  if (v) out[key] = TimeValue(*v);
}

}  // namespace

// Gives a parsed tree rather than a string, so "[1,2]" is embedded as an array of two numbers and
// not as quoted text. The cut-off "[1," gives null.
json::Value RawJSONValue(const std::string& text) {
  if (text.empty()) return nullptr;
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value(nullptr);
}

void to_json(json::Value& out, const PricePoint& p) {
  out = json::Value::object();
  out["id"] = p.ID;
  out["timestamp"] = TimeValue(p.Timestamp);
  out["price"] = p.Price;
  out["tradingDay"] = p.TradingDay;
  out["source"] = p.Source;
  out["createdAt"] = TimeValue(p.CreatedAt);
}

void to_json(json::Value& out, const Trade& t) {
  out = json::Value::object();
  out["id"] = t.ID;
  out["timestamp"] = TimeValue(t.Timestamp);
  out["tradingDay"] = t.TradingDay;
  out["side"] = t.Side;
  out["price"] = t.Price;
  out["quantity"] = t.Quantity;
  out["usdValue"] = t.USDValue;
  PutIfPresent(out, "gridLevel", t.GridLevel);
  PutIfPresent(out, "txHash", t.TxHash);
  out["isPaperTrade"] = t.IsPaperTrade;
  PutIfPresent(out, "slippagePercent", t.SlippagePercent);
  PutIfPresent(out, "gasCostEth", t.GasCostETH);
  out["createdAt"] = TimeValue(t.CreatedAt);
}

void to_json(json::Value& out, const SupportResistance& sr) {
  out = json::Value::object();
  out["id"] = sr.ID;
  out["timestamp"] = TimeValue(sr.Timestamp);
  out["method"] = sr.Method;
  out["lookbackDays"] = sr.LookbackDays;
  out["support"] = sr.Support;
  out["resistance"] = sr.Resistance;
  out["midpoint"] = sr.Midpoint;
  PutIfPresent(out, "avgPrice", sr.AvgPrice);
  out["gridRecalculated"] = sr.GridRecalculated;
  out["createdAt"] = TimeValue(sr.CreatedAt);
}

void to_json(json::Value& out, const GridState& gs) {
  out = json::Value::object();
  out["id"] = gs.ID;
  PutIfPresent(out, "basePrice", gs.BasePrice);
  // RawJSONValue would give null for empty text; the check leaves the key out instead. Text that
  // is present but invalid still gets its key, with null.
  if (!gs.GridLevelsJSON.empty()) out["gridLevelsJson"] = RawJSONValue(gs.GridLevelsJSON);
  out["tradesExecuted"] = gs.TradesExecuted;
  out["totalProfit"] = gs.TotalProfit;
  PutIfPresent(out, "lastSrRefresh", gs.LastSRRefresh);
  out["isActive"] = gs.IsActive;
  out["createdAt"] = TimeValue(gs.CreatedAt);
  out["updatedAt"] = TimeValue(gs.UpdatedAt);
  PutIfPresent(out, "paperEthBalance", gs.PaperETHBalance);
  PutIfPresent(out, "paperUsdcBalance", gs.PaperUSDCBalance);
  PutIfPresent(out, "paperTotalGasSpent", gs.PaperTotalGasSpent);
  if (!gs.PaperTradesJSON.empty()) out["paperTradesJson"] = RawJSONValue(gs.PaperTradesJSON);
  PutIfPresent(out, "paperStartTime", gs.PaperStartTime);
  PutIfPresent(out, "paperInitialEth", gs.PaperInitialETH);
  PutIfPresent(out, "paperInitialUsdc", gs.PaperInitialUSDC);
}

// Unlike the grid_state form, every key is written here: missing trades and a missing start time
// appear as null.
void to_json(json::Value& out, const PaperWallet& pw) {
  out = json::Value::object();
  out["ethBalance"] = pw.ETHBalance;
  out["usdcBalance"] = pw.USDCBalance;
  out["totalGasSpent"] = pw.TotalGasSpent;
  out["trades"] = RawJSONValue(pw.Trades);
  out["startTime"] = OrNull(pw.StartTime);
  out["initialEth"] = pw.InitialETH;
  out["initialUsdc"] = pw.InitialUSDC;
}

// With no trades the counts are 0 but the volume, mean and times are null, so a reader can tell
// "no data" from a real 0.
void to_json(json::Value& out, const TradeStats& s) {
  out = json::Value::object();
  out["totalTrades"] = s.TotalTrades;
  out["buyCount"] = s.BuyCount;
  out["sellCount"] = s.SellCount;
  out["totalVolume"] = OrNull(s.TotalVolume);
  out["avgPrice"] = OrNull(s.AvgPrice);
  out["firstTrade"] = OrNull(s.FirstTrade);
  out["lastTrade"] = OrNull(s.LastTrade);
}

}  // namespace morva::models
