// The paper wallet as the trading core keeps it: ETH and USDC balances that simulated trades move,
// the simulated gas they cost, the list of those trades, and where the simulation started. Its
// trade list has a JSON form, which is what the grid state keeps. Plain values, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/side.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timeutil.h"

namespace morva::engine {

// Balances right after a trade and its gas.
struct BalSnap {
  double ETH = 0;
  double USDC = 0;

  friend bool operator==(const BalSnap&, const BalSnap&) = default;
};

// One simulated trade.
struct PaperTrade {
  int64_t ID = 0;         // 1 for the wallet's first trade
  std::string Timestamp;  // UTC, RFC 3339 to whole seconds
  Side Direction = Side::kBuy;
  int64_t GridLevel = 0;
  double TriggerPrice = 0;
  double ExecutionPrice = 0;
  double ETHAmount = 0;   // after slippage
  double USDCAmount = 0;  // after slippage
  double SlippagePct = 0;
  double GasCost = 0;
  BalSnap BalanceAfter;

  friend bool operator==(const PaperTrade&, const PaperTrade&) = default;
};

// Profit-and-loss summary at one price; the P&L is against holding the starting balances
// (see Valuation).
struct PaperStats {
  double InitialETH = 0;
  double InitialUSDC = 0;
  double CurrentETH = 0;
  double CurrentUSDC = 0;
  // The starting balances at the given price: what holding them would be worth now. The status
  // line prints it as "Initial".
  double HodlValueUSD = 0;
  double CurrentValueUSD = 0;
  double UnrealizedPnL = 0;
  double UnrealizedPnLPct = 0;
  int64_t TotalTrades = 0;
  int64_t BuyTrades = 0;
  int64_t SellTrades = 0;
  double TotalGasSpent = 0;
  double GasSpentUSD = 0;
  double RunningTimeHours = 0;
};

struct Wallet {
  double ETHBalance = 0;
  double USDCBalance = 0;
  std::vector<PaperTrade> Trades;
  double TotalGas = 0;
  Time StartTime;
  double InitialETH = 0;
  double InitialUSDC = 0;

  // A wallet holding its initial amounts, started at `start`.
  static Wallet Fresh(double initialETH, double initialUSDC, Time start);

  // Both values at the one price given, so the gas paid in ETH is valued at that price and the
  // P&L includes the change in value of the ETH held. `now` gives the running time.
  PaperStats Stats(double currentETHPrice, Time now) const;
};

// The stored JSON form: an array of objects with every key present, in field order.
json::Value PaperTradeToJSON(const PaperTrade& t);
std::string EncodePaperTrades(const std::vector<PaperTrade>& trades);
// Lenient on purpose: a stored list must never stop the bot from starting. Null or empty text
// gives no trades; text that is not a JSON array gives no trades and a problem; an element that
// is not a readable trade object is skipped and named in the problem (the first one only);
// missing keys leave their field at zero.
struct PaperTradeList {
  std::vector<PaperTrade> trades;
  std::optional<Error> problem;  // e.g. "trade 3 of 5: not a readable trade object"
};
PaperTradeList ReadPaperTrades(std::string_view text);
// The trades of ReadPaperTrades, for callers that need not report what was skipped.
std::vector<PaperTrade> DecodePaperTrades(std::string_view text);

}  // namespace morva::engine
