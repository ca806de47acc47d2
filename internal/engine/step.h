// What goes into one step of the trading core and what comes out of it. A step is one
// observation of the market (a fetched price or the fetch's failure, at a time, optionally with a
// request to build a new grid); its result is the outcome, the change it makes to the state, and
// the lines to print and to post. The core decides; the caller stores what the step changed and
// only then commits it (Engine::Commit), so a step that could not be stored leaves no trace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/engine/side.h"
#include "internal/engine/wallet.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"
#include "internal/strategy/grid.h"

namespace morva::engine {

// Support, resistance and midpoint as a grid build reports them; the midpoint is the centre.
using SRLevels = strategy::FallbackSR;

// A new grid asked for. Without levels the build falls back to a range around the observed
// price. A first grid keeps a base price already chosen (a restored one wins over S/R); a
// recentring drops it, so the centre is the midpoint.
struct Rebuild {
  std::optional<SRLevels> SR;
  bool KeepBase = true;
};

// What the pool would give for one paper order, as the router quotes it and the node prices its
// gas (the pool-priced paper trading of live/pool_quote.h). It names the order it was asked for,
// so a quote taken before the grid changed is never applied to another level.
struct PoolQuote {
  int Level = 0;
  Side Direction = Side::kBuy;
  double Quantity = 0;  // ETH bought or sold
  double USDC = 0;      // paid for the ETH of a buy (getAmountsIn), received for a sale (getAmountsOut)
  double Gas = 0;       // ETH: the swap's gas units x the fee per gas now
};

struct Observation {
  Observation(Time at, Result<double> price, std::optional<Rebuild> newGrid = std::nullopt,
              bool mayTrade = true)
      : At(at), Price(std::move(price)), NewGrid(std::move(newGrid)), MayTrade(mayTrade) {}

  Time At;
  Result<double> Price;  // the fetched price, or why the fetch failed
  // With a new grid asked for the step builds one instead of checking for a trade, and does not
  // count as a price check.
  std::optional<Rebuild> NewGrid;
  // False: the check takes the price but starts no trade (a stop is under way, or an earlier
  // trade may not be stored yet).
  bool MayTrade = true;
  // Live: the trades the store holds for the observation's trading day, for the daily limit.
  int64_t TradesToday = 0;
  // Paper trades priced by the pool (Settings::PoolPricing): the quote for the order this check
  // places, or why none could be had. None: no quote was asked for.
  std::optional<Result<PoolQuote>> Quote;
};

// The level a price crossed and what its trade is expected to be, before slippage.
struct Order {
  int Level = 0;
  Side Direction = Side::kBuy;
  double LevelPrice = 0;    // the trigger price
  double Price = 0;         // the price that crossed it, at which the trade executes
  double Quantity = 0;      // the level's ETH quantity
  double ExpectedUSDC = 0;  // Quantity x Price
};

// A trade the core decided, with every figure the state will take when it is committed.
struct Fill {
  Order Triggered;
  Time At;
  double Slippage = 0;    // a fraction: 0.005 is 0.5 %
  double Gas = 0;         // ETH
  double ETHAmount = 0;   // bought (after slippage) or sold (the level's quantity)
  double USDCAmount = 0;  // paid (the expected amount) or received (after slippage)
  std::string TxHash;
  std::optional<int> Rearmed;  // the filled neighbour that this trade re-arms
  std::string RearmedSide;     // the side it is armed with ("buy" or "sell"; set with Rearmed)
  PaperTrade Record;           // the wallet's record, with its ID and balances after
};

// A live order: a swap for the order is to be signed and sent, and the level waits for it. The
// intent names the swap from its signing to its settlement; the level carries it as its pending
// mark.
struct Submitted {
  Order Triggered;
  std::string Intent;
};

// What a settled swap did, as its receipt and the pool's Swap log tell it.
struct Settlement {
  std::string Intent;
  Time At;                 // when the settlement was seen
  double Price = 0;        // USDC per ETH actually paid or received
  double TickPrice = 0;    // the price that triggered the order
  double ETHAmount = 0;    // bought or sold
  double USDCAmount = 0;   // paid or received
  double Gas = 0;          // ETH, gasUsed x effectiveGasPrice
  std::string TxHash;
  BalSnap BalanceAfter;    // the wallet as the chain holds it after the swap
};

// A swap that did not fill (reverted, or never mined): its level is armed again.
struct Released {
  int Level = 0;
  std::string Intent;
  std::string Why;  // what became of the swap
  double Gas = 0;   // ETH it spent all the same (a revert's)
};

// Why a triggered order was not filled; the refusal's message says it with its figures.
// kDailyTradeLimit, kPositionLimit and kGasReserve are live trading's limits (Limits); the
// last two, pool-priced paper trading's: no quote for the order, or the pool's price beyond the
// level by more than the slippage allowed.
enum class RefusalReason {
  kLiveTrading,
  kNoWallet,
  kInsufficientUSDC,
  kInsufficientETH,
  kDailyTradeLimit,
  kPositionLimit,
  kGasReserve,
  kPoolQuote,
  kPoolSlippage,
};
// A refusal by one of the risk limits, which the bot announces once per level.
inline bool IsLimit(RefusalReason r) {
  return r == RefusalReason::kDailyTradeLimit || r == RefusalReason::kPositionLimit ||
         r == RefusalReason::kGasReserve;
}
// A paper order the pool would not price or would not fill: said in one line, nothing posted.
inline bool IsPoolRefusal(RefusalReason r) {
  return r == RefusalReason::kPoolQuote || r == RefusalReason::kPoolSlippage;
}

// Outcomes of a price check.
struct NoTrigger {};  // no level crossed
struct Skipped {};    // no usable price at all (none accepted yet)
struct Filled {
  explicit Filled(Fill f) : fill(std::make_shared<const Fill>(std::move(f))) {}
  // Held apart: most checks fill nothing, and a step without a fill stays small enough to be
  // cheap to make a million times over.
  std::shared_ptr<const Fill> fill;
};
struct Refused {
  Order Triggered;
  RefusalReason Reason = RefusalReason::kLiveTrading;
  // The balance there was and the amount the trade needed (USDC or ETH by the reason).
  double Have = 0;
  double Need = 0;
  // kPoolQuote: why there was no quote.
  std::string Detail;
  // The refusal's message, made only when asked for: a replay can refuse at every price of a
  // long stretch and show none of them.
  Error why() const;
};
// Outcomes of a rebuild.
struct Rebuilt {
  double Centre = 0;
};
// The grid asked for is the grid in use (same centre, nothing filled): nothing to build.
struct AlreadyCentred {
  double Centre = 0;
};
struct NotRebuilt {
  Error Why;
  // The settings can never build a grid (too few levels, say): retrying cannot help.
  bool Permanent = false;
};
using Outcome = std::variant<NoTrigger, Skipped, Filled, Refused, Rebuilt, AlreadyCentred,
                             NotRebuilt, Submitted, Released>;

// How the observed price was judged.
enum class PriceVerdict { kAccepted, kFetchFailed, kOutOfRange };

// A line to print on standard output or to post to the chat.
struct Message {
  enum class To { kLog, kChat };
  To to = To::kLog;
  std::string text;
};

struct Stepped {
  // The scalars carry no initialisers of their own: Step sets every one, and a step is made
  // for every price of a replay, so it must not pay for clearing what it then writes.
  uint64_t Generation;  // the core's state it was taken on (Engine::Take refuses another)
  Time At;
  Outcome Effect;
  PriceVerdict Verdict;
  // The price taken as the last price (to record with At); none when the observation's was not.
  std::optional<double> Accepted;
  // The price the step decided on: the accepted one or, failing that, the last one (0: none).
  double Price;
  Result<double> Observed;  // the observation's price when it was not taken, for its lines
  // The analysis a build announces; none when it announces nothing.
  std::optional<SRLevels> Analysis;
  // Lines that go out whether or not the step can be stored, and lines that go out once it is;
  // empty until Engine::Narrate fills them in.
  std::vector<Message> Events;
  std::vector<Message> OnStored;

  // The change to the state. The counters and prices are the values the state takes; a new
  // grid is given whole, a trade by its fill (in `Effect`).
  int64_t PriceChecks;
  double LastETHPrice;
  double BasePrice;
  std::optional<strategy::Grid> Grid;

  const Fill* fill() const {
    const auto* f = std::get_if<Filled>(&Effect);
    return f ? f->fill.get() : nullptr;
  }
  bool rebuilt() const { return std::holds_alternative<Rebuilt>(Effect); }
  const Submitted* submitted() const { return std::get_if<Submitted>(&Effect); }
};

class Engine;

// A step checked against the state it was taken on, ready to become part of it. Only
// Engine::Preview makes one, and Engine::Commit takes one only on the state it was made on, so
// nothing reaches the state unchecked or twice.
class Change {
 public:
  const Stepped& step() const { return step_; }

 private:
  friend class Engine;
  // Takes the step over: a replay makes a change for every price, and a copy of the step would
  // be made and freed with each.
  Change(Stepped&& step, uint64_t generation) : step_(std::move(step)), generation_(generation) {}
  Stepped step_;
  uint64_t generation_ = 0;
};

}  // namespace morva::engine
