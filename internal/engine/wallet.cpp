/*
 * Turns the wallet's trade list into JSON text and back, and sums the wallet up at one price.
 * Reading parses the text in ReadPaperTrades and hands each element to paperTradeFromJSON, which
 * fills a trade through the typed readers; writing goes through PaperTradeToJSON. Both directions
 * spell out the same key names, so a key renamed on one side only is taken as missing on reading,
 * and its field silently keeps the default.
 */
#include "internal/engine/wallet.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "internal/engine/valuation.h"

namespace morva::engine {
namespace {

// Reads a number member; absent or null leaves `out` alone, any other kind rejects the trade.
bool readNumber(const json::Value& obj, const char* key, double& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool readInt(const json::Value& obj, const char* key, int64_t& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  // Checked before the signed case: 18446744073709551615 is above INT64_MAX and is refused here,
  // where a bare conversion would make it -1.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    // Only a whole number inside int64's range converts: casting anything else is undefined.
    double d = v->get<double>();
    // The upper bound is exclusive because 2^63 is one past INT64_MAX, while -2^63 is INT64_MIN
    // itself. NaN fails the negated range test. So 2.0 is read as 2, and 1.5 and 1e30 are refused.
    if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d)) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool readString(const json::Value& obj, const char* key, std::string& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<PaperTrade> paperTradeFromJSON(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  PaperTrade t;
  std::string side;
  // The chain stops at the first member of the wrong kind, and the half-filled trade is then
  // dropped. A missing key does not stop it.
  bool ok = readInt(v, "id", t.ID) && readString(v, "timestamp", t.Timestamp) &&
            readString(v, "side", side) && readInt(v, "gridLevel", t.GridLevel) &&
            readNumber(v, "triggerPrice", t.TriggerPrice) &&
            readNumber(v, "executionPrice", t.ExecutionPrice) &&
            readNumber(v, "ethAmount", t.ETHAmount) && readNumber(v, "usdcAmount", t.USDCAmount) &&
            readNumber(v, "slippagePercent", t.SlippagePct) &&
            readNumber(v, "gasCost", t.GasCost);
  if (!ok) return std::nullopt;
  // A missing side leaves the text empty, which comes out as a sell, although a default PaperTrade
  // is a buy.
  t.Direction = SideFromText(side);
  if (const json::Value* b = json::Find(v, "balanceAfter"); b != nullptr && !b->is_null()) {
    // An absent or null balance keeps the zeros, but one of another kind rejects the whole trade.
    if (!b->is_object()) return std::nullopt;
    if (!readNumber(*b, "eth", t.BalanceAfter.ETH) || !readNumber(*b, "usdc", t.BalanceAfter.USDC))
      return std::nullopt;
  }
  return t;
}

}  // namespace

// Current and initial amounts start out equal, so the P&L against holding is zero at whatever
// finite price until a balance changes.
Wallet Wallet::Fresh(double initialETH, double initialUSDC, Time start) {
  Wallet w;
  w.ETHBalance = initialETH;
  w.USDCBalance = initialUSDC;
  w.StartTime = start;
  w.InitialETH = initialETH;
  w.InitialUSDC = initialUSDC;
  return w;
}

PaperStats Wallet::Stats(double price, Time now) const {
  PaperStats s;
  s.InitialETH = InitialETH;
  s.InitialUSDC = InitialUSDC;
  s.CurrentETH = ETHBalance;
  s.CurrentUSDC = USDCBalance;
  // No starting price is passed, so only the comparison with holding is available. With 1 ETH and
  // 1000 USDC at the start, 1.05 ETH and 900 USDC now and a price of 2200, that is 3210 - 3200 =
  // 10.
  Valuation v = Valuation::At({InitialETH, InitialUSDC}, {ETHBalance, USDCBalance}, price);
  s.HodlValueUSD = v.HodlValue;
  s.CurrentValueUSD = v.Value;
  s.UnrealizedPnL = v.PnLVsHodl();
  s.UnrealizedPnLPct = v.PnLVsHodlPercent();
  s.TotalTrades = static_cast<int64_t>(Trades.size());
  for (const auto& t : Trades) {
    if (t.Direction == Side::kBuy) {
      ++s.BuyTrades;
    } else {
      ++s.SellTrades;
    }
  }
  s.TotalGasSpent = TotalGas;
  s.GasSpentUSD = GasUSD(TotalGas, price);
  // Hours are counted in a double, so parts of an hour survive: 90 minutes give 1.5.
  s.RunningTimeHours =
      std::chrono::duration<double, std::ratio<3600>>(now.Sub(StartTime)).count();
  return s;
}

json::Value PaperTradeToJSON(const PaperTrade& t) {
  json::Value v = json::Value::object();
  v["id"] = t.ID;
  v["timestamp"] = t.Timestamp;
  v["side"] = SideText(t.Direction);
  v["gridLevel"] = t.GridLevel;
  v["triggerPrice"] = t.TriggerPrice;
  v["executionPrice"] = t.ExecutionPrice;
  v["ethAmount"] = t.ETHAmount;
  v["usdcAmount"] = t.USDCAmount;
  v["slippagePercent"] = t.SlippagePct;
  v["gasCost"] = t.GasCost;
  json::Value bal = json::Value::object();
  bal["eth"] = t.BalanceAfter.ETH;
  bal["usdc"] = t.BalanceAfter.USDC;
  v["balanceAfter"] = std::move(bal);
  return v;
}

std::string EncodePaperTrades(const std::vector<PaperTrade>& trades) {
  json::Value arr = json::Value::array();
  for (const auto& t : trades) arr.push_back(PaperTradeToJSON(t));
  return json::Encode(arr, {.escape_html = false});
}

PaperTradeList ReadPaperTrades(std::string_view text) {
  PaperTradeList out;
  if (text.empty()) return out;
  auto parsed = json::Parse(text);
  if (!parsed) {
    out.problem = Error::Wrap("not JSON", parsed.error());
    return out;
  }
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    out.problem = Error("not a JSON array");
    return out;
  }
  // Counts unreadable elements too, so the number in the problem is the place in the stored array,
  // starting at 1, and not an index into the trades kept.
  size_t position = 0;
  for (const auto& item : *parsed) {
    ++position;
    if (auto t = paperTradeFromJSON(item)) {
      out.trades.push_back(std::move(*t));
    } else if (!out.problem) {
      out.problem = Errorf("trade %d of %d: not a readable trade object", position,
                           parsed->size());
    }
  }
  return out;
}

std::vector<PaperTrade> DecodePaperTrades(std::string_view text) {
  return std::move(ReadPaperTrades(text).trades);
}

}  // namespace morva::engine
