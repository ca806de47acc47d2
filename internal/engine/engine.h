// The deterministic trading core: the grid, the paper wallet and the counters, with the rules that
// turn one observation of the market into a step: which level a price triggers, what it trades
// after slippage and gas or why it is refused, when a price is believed, and how a new grid is
// built. It does no I/O, reads no clock and draws no random number of its own: the time comes
// with each observation and a random source with each step. The live bot and the backtest's
// replay drive it the same way: Step, store what it changed (the live bot), Commit.
//
// Not thread-safe: its user serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/engine/next_trigger.h"
#include "internal/engine/random.h"
#include "internal/engine/side.h"
#include "internal/engine/step.h"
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

inline bool IsSanePrice(double price) { return strategy::InSanePriceRange(price); }
// The sane range as an open band: its bounds are sane themselves, so the band's edges lie just
// outside them.
QuietBand SaneBand();

// Which level a fill re-arms, and as what. kNeighbour: the filled neighbour (one level up from a
// buy, one down from a sell) is armed again with its own side, so a falling price that bounces
// buys the same levels again. kClassic, the grid traders know: a buy filled at level i arms level
// i+1 as a sell at its price, a sell filled at level i arms level i-1 as a buy; a level buys
// again only once the level above it has sold. Either way only a filled neighbour is re-armed.
enum class RearmMode { kNeighbour, kClassic };

// The bounds of live trading's risk; each 0 is off. Paper trading reads none of them.
struct Limits {
  int64_t MaxDailyTrades = 0;       // trades per trading day
  double MaxPositionUSD = 0;        // the ETH held after a buy, valued at the check's price
  double MinETHForGas = 0;          // the ETH a trade must leave for the fees
  double StopLossPercent = 0;       // the P&L against the start at which trading stops, as -X %
  double TakeProfitPercent = 0;     // and as +Y %
};

// A stop-loss or take-profit reached: the setting that did it and its value, the P&L that
// reached it, and the line that says so.
struct LimitStopped {
  std::string Setting;  // "STOP_LOSS_PERCENT" or "TAKE_PROFIT_PERCENT"
  double Limit = 0;
  double PnLPercent = 0;
  std::string Reason;
};

struct Settings {
  bool PaperTrading = true;
  RearmMode Rearm = RearmMode::kNeighbour;
  // Live mode with a way to send swaps: a crossed level is Submitted instead of refused.
  bool LiveExecution = false;
  double SlippageMaxPercent = 0.5;  // upper bound of the simulated slippage
  double GasETH = kPaperGasETH;
  // Paper trades priced by the pool: each takes its amount and gas from the observation's
  // PoolQuote instead of the simulated slippage and gas, draws nothing, and is refused when the
  // quote is missing or lies beyond the level's price by more than PoolSlippagePercent (the
  // limit a live swap carries). Off, paper trades are simulated.
  bool PoolPricing = false;
  double PoolSlippagePercent = 0.5;
  int LevelCount = 10;
  double SpacingPercent = 2;
  double AmountPerGrid = 100;
  Limits LiveLimits;  // enforced with LiveExecution, or on paper with EnforceLimitsOnPaper
  // The backtest's --enforce-limits: paper trades keep the limits as live ones do (the daily
  // trades, the position, the gas reserve; LimitStop answers), so a replay can study them. The
  // service never sets it: its paper trading reads no limit.
  bool EnforceLimitsOnPaper = false;
};

// Prices at which a check is refused, for one reason whatever the price.
struct RefusedSpan {
  double bound = 0;  // the span reaches from the quiet band's edge to this price (excluded)
  RefusalReason reason = RefusalReason::kLiveTrading;
  bool draws = false;  // each refusal draws the slippage first
};

// The band a replay passes at once: the quiet prices and the refusals at their edges, of buys
// below it and of sales above it.
struct StillBand {
  engine::QuietBand quiet;
  RefusedSpan low, high;  // bound at quiet's edge: no refusals on that side
  // Every price of the band: quiet, or refused below or above it.
  engine::QuietBand Whole() const { return {low.bound, high.bound}; }
};

// Everything the core holds. The wallet is present in paper mode, and in live mode once the
// chain's balances are known (they are its truth there; no trade moves it by simulation).
struct State {
  strategy::Grid Grid;
  double BasePrice = 0;
  int64_t TradesExecuted = 0;
  double TotalProfit = 0;
  int64_t PriceChecks = 0;
  double LastETHPrice = 0;  // last accepted price; 0 before the first
  std::optional<Wallet> Holdings;
};

// The figures of the status and P&L reports at one price.
struct Report {
  strategy::GridStats Grid;
  int64_t PriceChecks = 0;
  int64_t TradesExecuted = 0;
  std::optional<PaperStats> Paper;  // with a wallet: paper mode, or live with chain balances
};

class Engine {
 public:
  Engine(Settings settings, State state);

  const Settings& settings() const { return settings_; }
  const State& state() const { return state_; }

  // Replaces the whole state with one restored from storage. A state the core could not trade
  // on safely is refused and the current one kept: a grid that fails strategy::ValidateGrid
  // ("grid: level 3: index is 7"), or a base price that is neither 0 (none) nor a sane price
  // ("base price 2 is outside the sane price range").
  Status Restore(State state);

  // What `obs` does, on the current state; changes nothing. Draws the slippage from `random`
  // once per paper order, whether it fills or is refused.
  //
  // A price check counts itself, takes the observed price when it passes the sanity range and
  // otherwise decides on the last accepted price; with none yet it is Skipped. At most one level
  // trades: Filled, Refused or NoTrigger.
  //
  // A rebuild takes the price the same way and builds a grid around the base price (when kept
  // and set) or the S/R midpoint: Rebuilt; NotRebuilt with "cannot initialize grid: invalid ETH
  // price" (no price at all) or "calculate grid: <rule>" (Permanent); AlreadyCentred for a
  // recentring around the grid in use with no level filled. A failed build still takes the
  // centre as the base price, which is how a failed rebuild has always behaved.
  Stepped Step(const Observation& obs, RandomSource& random) const;
  // The order a price check of `obs` would place on the current state, if any: what a pool
  // quote is asked for before the check is made.
  std::optional<Order> OrderFor(const Observation& obs) const;
  // Fills in the lines `step` prints and posts (events, onStored); a caller that shows nothing
  // (a replay) skips it.
  void Narrate(Stepped& step) const;

  // A live swap's end, as steps of their own on the current state (no price check counted).
  // Settle fills the level pending for `s.Intent` exactly as a paper trade fills one (marked
  // filled with the swap's hash, counted, its filled neighbour re-armed); Release arms it again.
  // Either is an error when no level is pending for the intent ("no grid level is pending for
  // swap ..."): the grid was replaced meanwhile.
  Result<Stepped> Settle(const Settlement& s) const;
  Result<Stepped> Release(const std::string& intent, Time at, std::string why = {},
                          double gas = 0) const;
  // Live: the wallet's balances as the chain holds them, its truth there; a wallet is set up
  // with them (as its starting point too) when there is none yet.
  void SetBalances(BalSnap balances, Time at);
  // Live: the gas of a transaction that changes no level (the router's approval), counted with
  // the swaps' in the wallet's gas, as its balances on the chain count it.
  void ChargeGas(double eth);
  // `step` without its trade, for a trade that could not be stored (or, live, not signed): the
  // check itself still counts and its price is still taken, and nothing is traded or marked.
  Stepped Unstored(Stepped step) const;

  // Checks `step`, which must have been taken on the current state, for the state to take. A
  // fill whose level or re-armed neighbour is not in the grid is an error ("fill of grid level
  // 12: level 12 is not in the grid of 10 levels"), never a write past it.
  Result<Change> Preview(Stepped step) const;
  // The state `change` leads to, for the caller to store before it commits.
  State After(const Change& change) const;
  // Makes `change` part of the state (for the live bot: after it is stored). A change made
  // before the state last changed is refused and the state kept.
  Status Commit(const Change& change);
  // Preview and Commit at once, for a caller that stores nothing between them (a replay): no
  // Change is made, so a step that is checked for every price of a long series is neither
  // moved nor copied. A step taken before the state last changed is refused ("step taken on an
  // earlier state of the core") and the state kept; the checks are Preview's.
  Status Take(const Stepped& step);

  // The prices at which a check (one that may trade) changes nothing but the count and the last
  // price: sane, and reaching no armed level of the grid.
  QuietBand Quiet() const;
  // Quiet() widened by the prices on either side of it at which a check is refused, for the
  // same reason at every one of them. Changes only with a trade or a new grid.
  StillBand Still() const;
  // What Step and Commit do to `checks` price checks that each took a price inside Quiet()
  // or refused inside Still(), at once; `last` is the last of them. Requires a price
  // accepted before (the checks decide). The refusals' draws are the caller's to make.
  void PassQuiet(int64_t checks, double last);

  // Live: why trading must stop at `price`: a stop-loss or take-profit reached by the wallet's
  // P&L against its start (its starting balances at `startPrice`, the price in force when the
  // wallet started; see Valuation). None in paper mode, without the chain's balances, or
  // without a start price.
  std::optional<LimitStopped> LimitStop(double price, std::optional<double> startPrice) const;

  Report Figures(double price, Time now) const;
  // The status report at `price`: the status line and, with a wallet, its P&L line, for the chat.
  std::vector<Message> StatusReport(double price, Time now) const;

 private:
  Stepped check(const Observation& obs, RandomSource& random) const;
  Stepped rebuild(const Observation& obs) const;
  // Judges the observed price into `s` (verdict, accepted price, lines).
  void judgePrice(const Observation& obs, Stepped& s) const;
  // The fill or refusal of the order on the current state.
  Outcome trade(const Order& order, const Observation& obs, RandomSource& random) const;
  // A paper trade of `order` at the pool's quote (Settings::PoolPricing).
  Outcome poolTrade(const Order& order, Time at, const std::optional<Result<PoolQuote>>& quote,
                    const Wallet& w) const;
  // The fill's re-arm, record and balances after, once its amounts and gas are set.
  Filled complete(Fill f, const Wallet& w) const;
  // Live: the limit `order` would break, if any.
  std::optional<Refused> overLimit(const Order& order, int64_t tradesToday) const;
  // The order a check at `price` places at `level`.
  Order orderAt(const strategy::GridLevel& level, double price) const;
  // Why an order is refused before its slippage is drawn, and why after (the balances).
  std::optional<RefusalReason> refusedUndrawn() const;
  std::optional<Refused> lacking(const Order& order, const Wallet& w) const;
  // The refusals past the edge of Quiet() at `edge`, through the armed levels' prices
  // `stops` (ordered away from the band; the last one, excluded, ends the sane range).
  RefusedSpan refusedFrom(double edge, std::span<const double> stops) const;

  Settings settings_;
  State state_;
  uint64_t generation_ = 0;  // raised by every change of state_
};

// The intent of a live order: which level, and when it was decided ("swap-3-<nanos in hex>").
std::string SwapIntent(int level, Time at);

// The simulated transaction identifier of a paper trade: "0xPAPER_BUY_<nanoseconds in hex>".
std::string PaperTxHash(Side side, Time at);

}  // namespace morva::engine
