// The deterministic trading core: the grid, the paper wallet and the counters, with the rules that
// turn one accepted price into a decision (which level triggers, what it trades after slippage and
// gas, or why it is refused) and the rule that makes a decided trade part of the state. It does no
// I/O, reads no clock and draws no random number of its own: the time and a random source come in
// with each price. The live bot drives it (and persists a trade before applying it); a replay of
// recorded prices drives it the same way and applies each trade at once.
//
// Not thread-safe: its user serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/engine/random.h"
#include "internal/engine/side.h"
#include "internal/engine/wallet.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"
#include "internal/strategy/grid.h"
#include "internal/strategy/sane_price.h"

namespace morva::engine {

// Prices outside this range are taken for a broken feed and never traded on.
inline constexpr double kMinSanePrice = strategy::kMinSanePrice;
inline constexpr double kMaxSanePrice = strategy::kMaxSanePrice;
// Simulated gas charged for every paper trade, in ETH.
inline constexpr double kPaperGasETH = 0.005;

bool IsSanePrice(double price);

struct Settings {
  bool PaperTrading = true;
  double SlippageMaxPercent = 0.5;  // upper bound of the simulated slippage
  double GasETH = kPaperGasETH;
  int LevelCount = 10;
  double SpacingPercent = 2;
  double AmountPerGrid = 100;
};

// Everything the core holds. The wallet is present in paper mode only.
struct State {
  strategy::Grid Grid;
  double BasePrice = 0;
  int64_t TradesExecuted = 0;
  double TotalProfit = 0;
  int64_t PriceChecks = 0;
  double LastETHPrice = 0;  // last accepted price; 0 before the first
  std::optional<Wallet> wallet;
};

// The level a price crossed and what its trade is expected to be, before slippage.
struct Order {
  int Level = 0;
  Side side = Side::kBuy;
  double LevelPrice = 0;   // the trigger price
  double Price = 0;        // the price that crossed it, at which the trade executes
  double Quantity = 0;     // the level's ETH quantity
  double ExpectedUSDC = 0; // Quantity x Price
};

// A trade the core decided, with every figure the state will take when it is applied.
struct Fill {
  Order order;
  Time At;
  double Slippage = 0;    // a fraction: 0.005 is 0.5 %
  double Gas = 0;         // ETH
  double ETHAmount = 0;   // bought (after slippage) or sold (the level's quantity)
  double USDCAmount = 0;  // paid (the expected amount) or received (after slippage)
  std::string TxHash;
  std::optional<int> Rearmed;  // the filled neighbour that this trade re-arms
  PaperTrade Record;           // the wallet's record, with its ID and balances after
};

// Why a triggered order was not filled; the refusal's message says it with its figures.
enum class RefusalReason { kLiveTrading, kNoWallet, kInsufficientUSDC, kInsufficientETH };

// The outcome of one price: nothing triggered, or a triggered order with either its fill or the
// reason it was refused (insufficient balance, live trading, no wallet).
struct Decision {
  std::optional<Order> triggered;
  std::optional<Fill> fill;
  std::optional<Error> refusal;
  RefusalReason refusal_reason = RefusalReason::kLiveTrading;  // meaningful with `refusal`
};

// The figures of the status and P&L reports at one price.
struct Report {
  strategy::GridStats Grid;
  int64_t PriceChecks = 0;
  int64_t TradesExecuted = 0;
  std::optional<PaperStats> Paper;  // paper mode only
};

class Engine {
 public:
  Engine(Settings settings, State state);

  const Settings& settings() const { return settings_; }
  const State& state() const { return state_; }

  // Counts one price check (accepted or not).
  void CountPriceCheck() { ++state_.PriceChecks; }
  // Takes `price` as the last price when it passes the sanity range; false otherwise.
  bool AcceptPrice(double price);

  // Builds a fresh grid around `center` (all levels armed) and makes it the base price.
  // Errors: "calculate grid: <rule>" — the state keeps its old grid but takes the new centre,
  // which is how a failed rebuild has always behaved.
  Status RebuildGrid(double center);
  // Replaces the grid and its counters, for state restored from storage. A state the core could
  // not trade on safely is refused and the current one kept: a grid that fails
  // strategy::ValidateGrid ("grid: level 3: index is 7"), or a base price that is neither 0 (none)
  // nor a sane price ("base price 2 is outside the sane price range").
  Status Restore(State state);
  // Sets the paper wallet alone, for a wallet restored from storage.
  void RestoreWallet(Wallet wallet) { state_.wallet = std::move(wallet); }
  // Sets the base price alone (a recalculation drops it before rebuilding).
  void SetBasePrice(double base) { state_.BasePrice = base; }

  // What `price` at `at` does to the grid; draws the slippage from `random` (once per paper
  // order, whether it fills or is refused). Changes nothing.
  Decision OnPrice(double price, Time at, RandomSource& random) const;

  // The state after `fill`, which must have been decided on the current state. A fill whose
  // level or re-armed neighbour is not in the grid is an error ("fill of grid level 12: not in
  // the grid of 10 levels"), never a write past it.
  Result<State> After(const Fill& fill) const;
  // Makes `fill` part of the state (after it is stored, for the live bot); the same errors as
  // After, and then the state is unchanged.
  Status Apply(const Fill& fill);
  // Takes a state that `After` produced and that has been stored.
  void Commit(State next) { state_ = std::move(next); }

  Report Figures(double price, Time now) const;

 private:
  Settings settings_;
  State state_;
};

// The simulated transaction identifier of a paper trade: "0xPAPER_BUY_<nanoseconds in hex>".
std::string PaperTxHash(Side side, Time at);

// The core's settings from the service's configuration.
Settings SettingsFromConfig(const config::Config& cfg);

}  // namespace morva::engine
