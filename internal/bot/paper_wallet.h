// The simulated wallet of paper trading: ETH and USDC balances that simulated trades move, the
// simulated gas they cost, the list of those trades, and profit and loss against the starting
// balances. It writes itself into the active grid state after every change and adopts the
// stored wallet at start. Not thread-safe: only the bot's run loop uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/gridstate.h"

namespace morva::bot {

// Balances right after a trade and its gas.
struct BalSnap {
  double ETH = 0;
  double USDC = 0;
};

// One simulated trade; its JSON array is what the grid state keeps.
struct PaperTrade {
  int64_t ID = 0;
  std::string Timestamp;  // UTC, RFC 3339 to whole seconds
  std::string Side;       // "buy" or "sell"
  int64_t GridLevel = 0;
  double TriggerPrice = 0;
  double ExecutionPrice = 0;
  double ETHAmount = 0;   // after slippage
  double USDCAmount = 0;  // after slippage
  double SlippagePct = 0;
  double GasCost = 0;
  BalSnap BalanceAfter;
};

// Profit-and-loss summary at one price.
struct PaperStats {
  double InitialETH = 0;
  double InitialUSDC = 0;
  double CurrentETH = 0;
  double CurrentUSDC = 0;
  double InitialValueUSD = 0;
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

// The stored JSON form: an array of objects with every key present, in field order.
json::Value PaperTradeToJSON(const PaperTrade& t);
std::string EncodePaperTrades(const std::vector<PaperTrade>& trades);
// Lenient on purpose: a stored list must never stop the bot from starting. Null, empty text or
// text that is not a JSON array give no trades; an element that is not a readable trade object
// is skipped; missing keys leave their field at zero.
std::vector<PaperTrade> DecodePaperTrades(std::string_view text);

// A fraction in [0, maxPct / 100) drawn uniformly from a process-wide generator that is seeded
// differently in every process. Safe to call from any thread.
double randomSlippage(double maxPct);

class PaperWallet {
 public:
  PaperWallet(std::shared_ptr<repository::GridStateRepo> gridRepo, double initialETH,
              double initialUSDC);

  // Adopts the stored wallet, or starts a fresh one and asks the store to set it up.
  Status Init(const Context& ctx);
  // Fails with "insufficient USDC: have %.2f, need %.2f" and changes nothing when short.
  Status ExecuteBuy(const Context& ctx, double usdcAmount, double ethAmount);
  // Fails with "insufficient ETH: have %.6f, need %.6f" and changes nothing when short.
  Status ExecuteSell(const Context& ctx, double ethAmount, double usdcAmount);
  // No balance test: a caller that needs one makes it first.
  void DeductGas(const Context& ctx, double gasETH);
  // Sets the trade's ID, Timestamp and BalanceAfter, then appends it.
  void RecordTrade(const Context& ctx, PaperTrade t);
  PaperStats Stats(double currentETHPrice) const;

  double ETHBalance = 0;
  double USDCBalance = 0;
  std::vector<PaperTrade> Trades;
  double TotalGas = 0;
  Time StartTime;

  double initialETH() const { return initialETH_; }
  double initialUSDC() const { return initialUSDC_; }

 private:
  // Writes the whole wallet; a failure is printed and the in-memory wallet stays the truth.
  void save(const Context& ctx);

  std::shared_ptr<repository::GridStateRepo> gridRepo_;
  double initialETH_ = 0;
  double initialUSDC_ = 0;
};

std::unique_ptr<PaperWallet> NewPaperWallet(std::shared_ptr<repository::GridStateRepo> gridRepo,
                                            double initialETH, double initialUSDC);

}  // namespace morva::bot
