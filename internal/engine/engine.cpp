#include "internal/engine/engine.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "internal/engine/valuation.h"
#include "internal/platform/format.h"

namespace morva::engine {
QuietBand SaneBand() {
  const double inf = std::numeric_limits<double>::infinity();
  return QuietBand{std::nextafter(kMinSanePrice, -inf), std::nextafter(kMaxSanePrice, inf)};
}

std::string SwapIntent(int level, Time at) {
  return morva::Sprintf("swap-%d-%x", level, static_cast<uint64_t>(at.UnixNanos()));
}

std::string PaperTxHash(Side side, Time at) {
  return morva::Sprintf("0xPAPER_%s_%x", SideLabel(side), static_cast<uint64_t>(at.UnixNanos()));
}

Engine::Engine(Settings settings, State state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

Status Engine::Restore(State state) {
  if (auto valid = strategy::ValidateGrid(state.Grid); !valid) {
    return Fail(Error::Wrap("grid", valid.error()));
  }
  // 0 is a grid without a centre of its own; the next build takes the S/R midpoint instead.
  if (state.BasePrice != 0 && !IsSanePrice(state.BasePrice)) {
    return Fail(Errorf("base price %g is outside the sane price range", state.BasePrice));
  }
  state_ = std::move(state);
  ++generation_;
  return Ok();
}

namespace {

Message log(std::string text) { return Message{Message::To::kLog, std::move(text)}; }

Refused refusal(const Order& order, RefusalReason reason, double have = 0, double need = 0) {
  Refused r;
  r.Triggered = order;
  r.Reason = reason;
  r.Have = have;
  r.Need = need;
  return r;
}
Message chat(std::string text) { return Message{Message::To::kChat, std::move(text)}; }

bool anyFilled(const strategy::Grid& grid) {
  return std::any_of(grid.begin(), grid.end(),
                     [](const auto& l) { return l.Filled || l.Pending; });
}

// The same levels as far as trading goes: a rebuild into them would change nothing.
bool sameLevels(const strategy::Grid& a, const strategy::Grid& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Index == y.Index && x.Price == y.Price && x.Side == y.Side &&
           x.Quantity == y.Quantity && x.Filled == y.Filled && x.Pending == y.Pending;
  });
}

}  // namespace

Stepped Engine::Step(const Observation& obs, RandomSource& random) const {
  return obs.NewGrid ? rebuild(obs) : check(obs, random);
}

void Engine::judgePrice(const Observation& obs, Stepped& s) const {
  s.Generation = generation_;
  s.At = obs.At;
  s.PriceChecks = state_.PriceChecks;
  s.BasePrice = state_.BasePrice;
  s.LastETHPrice = state_.LastETHPrice;
  if (!obs.Price) {
    s.Verdict = PriceVerdict::kFetchFailed;
    s.Observed = obs.Price;  // only a price not taken is narrated
  } else if (!IsSanePrice(*obs.Price)) {
    s.Verdict = PriceVerdict::kOutOfRange;
    s.Observed = obs.Price;
  } else {
    s.Verdict = PriceVerdict::kAccepted;
    s.Accepted = *obs.Price;
    s.LastETHPrice = *obs.Price;
  }
  // A price that is not believed leaves the decision on the last one that was.
  s.Price = s.LastETHPrice;
}

Stepped Engine::check(const Observation& obs, RandomSource& random) const {
  Stepped s;
  judgePrice(obs, s);
  s.PriceChecks = state_.PriceChecks + 1;
  if (s.Price <= 0) {
    s.Effect = Skipped{};
    return s;
  }
  if (!obs.MayTrade) return s;
  const strategy::GridLevel* level = strategy::FindTriggeredLevel(s.Price, state_.Grid);
  if (level == nullptr) return s;

  s.Effect = trade(orderAt(*level, s.Price), obs, random);
  return s;
}

std::optional<Order> Engine::OrderFor(const Observation& obs) const {
  if (obs.NewGrid || !obs.MayTrade) return std::nullopt;
  // The price the check decides on, as judgePrice takes it.
  double price = state_.LastETHPrice;
  if (obs.Price && IsSanePrice(*obs.Price)) price = *obs.Price;
  if (price <= 0) return std::nullopt;
  const strategy::GridLevel* level = strategy::FindTriggeredLevel(price, state_.Grid);
  if (level == nullptr) return std::nullopt;
  return orderAt(*level, price);
}

Order Engine::orderAt(const strategy::GridLevel& level, double price) const {
  // The level's position, not its stored Index, is what every later write uses: it cannot lie
  // outside the grid. Restore keeps the two equal.
  Order order;
  order.Level = static_cast<int>(&level - state_.Grid.data());
  order.Direction = SideFromText(level.Side);
  order.LevelPrice = level.Price;
  order.Price = price;
  order.Quantity = level.Quantity;
  order.ExpectedUSDC = level.Quantity * price;
  return order;
}

Stepped Engine::rebuild(const Observation& obs) const {
  Stepped s;
  judgePrice(obs, s);
  // A new grid would drop the level whose swap is in flight, and the swap's fill with it.
  for (const auto& level : state_.Grid) {
    if (level.Pending) {
      s.Effect = NotRebuilt{
          Errorf("cannot initialize grid: a swap is pending at grid level %d", level.Index),
          false};
      return s;
    }
  }
  const Rebuild& want = *obs.NewGrid;
  // Without an analysis the range is drawn around the price itself (0 with none yet).
  SRLevels sr;
  if (want.SR) {
    sr = *want.SR;
  } else {
    sr = strategy::CreateFallbackSR(s.Price);
  }
  const double base = want.KeepBase ? state_.BasePrice : 0;
  const double centre = base != 0 ? base : sr.Midpoint;
  s.BasePrice = centre;
  if (s.Price <= 0) {
    s.Effect = NotRebuilt{Error("cannot initialize grid: invalid ETH price"), false};
    return s;
  }

  strategy::GridParams params;
  params.CenterPrice = centre;
  params.LevelCount = settings_.LevelCount;
  params.SpacingPercent = settings_.SpacingPercent;
  params.AmountPerGrid = settings_.AmountPerGrid;
  auto levels = strategy::CalculateGridLevels(params);
  // Rebuilding the grid in use, untouched, would only repeat its announcements.
  if (levels && !want.KeepBase && !anyFilled(state_.Grid) && sameLevels(*levels, state_.Grid)) {
    s.Effect = AlreadyCentred{centre};
    return s;
  }
  s.Analysis = std::move(sr);
  if (!levels) {
    // A centre that is not positive cannot come from a price that passed the check, so what
    // fails here is the settings, and they fail the same way every time.
    s.Effect = NotRebuilt{Error::Wrap("calculate grid", levels.error()), true};
    return s;
  }
  s.Grid = std::move(*levels);
  s.Effect = Rebuilt{centre};
  return s;
}

// The texts are made here, apart from the decision, so that a replay of millions of prices pays
// for none of them.
void Engine::Narrate(Stepped& s) const {
  auto& now = s.Events;
  if (s.Verdict == PriceVerdict::kFetchFailed) {
    now.push_back(log(Sprintf("Failed to fetch ETH price: %s\n", s.Observed.error().message())));
  } else if (s.Verdict == PriceVerdict::kOutOfRange) {
    now.push_back(log(Sprintf("ETH price %.2f failed sanity check\n", *s.Observed)));
  }
  const Order* order = nullptr;
  // A settled swap was announced when it was submitted.
  if (const Fill* f = s.fill(); f && settings_.PaperTrading) order = &f->Triggered;
  if (const auto* refused = std::get_if<Refused>(&s.Effect)) order = &refused->Triggered;
  if (const Submitted* submitted = s.submitted()) order = &submitted->Triggered;
  const auto* limited = std::get_if<Refused>(&s.Effect);
  if (limited && !IsLimit(limited->Reason)) limited = nullptr;
  const auto* unpriced = std::get_if<Refused>(&s.Effect);
  if (unpriced && !IsPoolRefusal(unpriced->Reason)) unpriced = nullptr;
  if (std::holds_alternative<Skipped>(s.Effect)) {
    now.push_back(log("Could not fetch ETH price, skipping tick\n"));
  } else if (unpriced) {
    // Nothing was tried, so nothing is announced: one line, and the next check asks again.
    const Order& o = unpriced->Triggered;
    now.push_back(log(Sprintf("[PAPER] %s at grid level %d ($%.2f) not traded: %s - the level "
                              "stays armed\n",
                              SideLabel(o.Direction), o.Level, o.LevelPrice, unpriced->why().message())));
  } else if (limited) {
    // Nothing is executed, so nothing is announced as executing: the refusal is the news.
    const Order& o = limited->Triggered;
    now.push_back(log(Sprintf("Grid level %d triggered: %s ETH at $%.2f\n", o.Level,
                              SideText(o.Direction), o.LevelPrice)));
    // The chat's lines are printed too.
    now.push_back(chat(Sprintf("[LIVE] %s at grid level %d refused: %s", SideLabel(o.Direction),
                               o.Level, limited->why().message())));
  } else if (order) {
    now.push_back(log(Sprintf("Grid level %d triggered: %s ETH at $%.2f\n", order->Level,
                              SideText(order->Direction), order->LevelPrice)));
    now.push_back(chat(Sprintf(
        "%sExecuting %s at grid level %d: ~%.6f ETH for ~%.2f USDC (@ $%.2f/ETH)",
        settings_.PaperTrading ? "[PAPER] " : "", SideLabel(order->Direction), order->Level,
        order->Quantity, order->ExpectedUSDC, order->Price)));
  } else if (const auto* same = std::get_if<AlreadyCentred>(&s.Effect)) {
    now.push_back(log(Sprintf(
        "[BOT] Grid already centred at $%.2f with no level filled - keeping it\n", same->Centre)));
  }
  if (const auto* refused = std::get_if<Refused>(&s.Effect); refused && !limited && !unpriced) {
    now.push_back(log(Sprintf("Trade execution failed: %s\n", refused->why().message())));
  } else if (const Fill* f = s.fill(); f && !settings_.PaperTrading) {
    const std::string line =
        Sprintf("%s executed at grid level %d: %.6f ETH for %.2f USDC at $%.2f/ETH (gas: %.6f "
                "ETH, tx %s)",
                SideLabel(f->Triggered.Direction), f->Triggered.Level, f->ETHAmount, f->USDCAmount,
                f->Triggered.Price, f->Gas, f->TxHash);
    s.OnStored.push_back(log(line + "\n"));
    s.OnStored.push_back(chat(line));
    if (f->Rearmed) {
      s.OnStored.push_back(log(Sprintf("Reset grid level %d for opposite trade\n", *f->Rearmed)));
    }
  } else if (const auto* released = std::get_if<Released>(&s.Effect)) {
    const std::string line =
        Sprintf("Grid level %d armed again: %s (gas: %.6f ETH)", released->Level,
                released->Why.empty() ? "its swap did not fill" : released->Why, released->Gas);
    s.OnStored.push_back(log(line + "\n"));
    s.OnStored.push_back(chat(line));
  } else if (const Fill* f = s.fill()) {
    s.OnStored.push_back(log(Sprintf(
        "[PAPER] %s executed: %.6f ETH for %.2f USDC (slippage: %.3f%%, gas: %.6f ETH)\n",
        SideLabel(f->Triggered.Direction), f->ETHAmount, f->USDCAmount, f->Slippage * 100, f->Gas)));
    if (f->Rearmed) {
      s.OnStored.push_back(log(Sprintf("Reset grid level %d for opposite trade\n", *f->Rearmed)));
    }
  }
  if (s.Analysis) {
    const SRLevels& sr = *s.Analysis;
    now.push_back(
        chat(Sprintf("S/R Analysis (%s, %dd): Support $%.2f | Resistance $%.2f | Midpoint $%.2f",
                     sr.Method, sr.LookbackDays, sr.Support, sr.Resistance, sr.Midpoint)));
  }
  if (const auto* built = std::get_if<Rebuilt>(&s.Effect); built && s.Grid && !s.Grid->empty()) {
    now.push_back(chat(Sprintf("Grid initialized: %d levels from $%.2f to $%.2f, center at $%.2f",
                               s.Grid->size(), s.Grid->front().Price, s.Grid->back().Price,
                               built->Centre)));
  }
}

Error Refused::why() const {
  switch (Reason) {
    case RefusalReason::kLiveTrading: return Error("live trading not yet implemented (Phase 9)");
    case RefusalReason::kNoWallet: return Error("paper wallet not initialized");
    case RefusalReason::kInsufficientUSDC:
      return Errorf("insufficient USDC: have %.2f, need %.2f", Have, Need);
    case RefusalReason::kInsufficientETH:
      return Errorf("insufficient ETH: have %.6f, need %.6f", Have, Need);
    case RefusalReason::kDailyTradeLimit:
      return Errorf("daily trade limit reached: %.0f trades today, MAX_DAILY_TRADES is %.0f", Have,
                    Need);
    case RefusalReason::kPositionLimit:
      return Errorf("position limit: the buy would hold $%.2f of ETH, MAX_POSITION_SIZE_USD is %.2f",
                    Have, Need);
    case RefusalReason::kGasReserve:
      return Errorf("gas reserve: the trade would leave %.6f ETH, MIN_ETH_FOR_GAS is %.6f", Have,
                    Need);
    case RefusalReason::kPoolQuote: return Errorf("no pool quote: %s", Detail);
    case RefusalReason::kPoolSlippage:
      return Triggered.Direction == Side::kBuy
                 ? Errorf("the pool's price $%.2f is above the buy's limit $%.2f (the level's "
                          "price plus MAX_SLIPPAGE_PERCENT)",
                          Have, Need)
                 : Errorf("the pool's price $%.2f is below the sale's limit $%.2f (the level's "
                          "price less MAX_SLIPPAGE_PERCENT)",
                          Have, Need);
  }
  return Error("trade refused");
}

std::optional<RefusalReason> Engine::refusedUndrawn() const {
  if (!settings_.PaperTrading) return RefusalReason::kLiveTrading;
  if (!state_.Holdings) return RefusalReason::kNoWallet;
  return std::nullopt;
}

std::optional<Refused> Engine::lacking(const Order& order, const Wallet& w) const {
  if (order.Direction == Side::kBuy) {
    if (order.ExpectedUSDC > w.USDCBalance) {
      return refusal(order, RefusalReason::kInsufficientUSDC, w.USDCBalance, order.ExpectedUSDC);
    }
  } else if (w.ETHBalance < order.Quantity + settings_.GasETH) {
    // The gas comes out of the ETH balance too, so the sale must leave room for it.
    return refusal(order, RefusalReason::kInsufficientETH, w.ETHBalance,
                   order.Quantity + settings_.GasETH);
  }
  return std::nullopt;
}

namespace {

// The filled neighbour that a fill at `placed` re-arms, and the side it takes (see RearmMode).
void setRearm(Fill& f, const strategy::Grid& grid, const strategy::GridLevel& placed,
              RearmMode mode) {
  const auto idx = strategy::GetOppositeLevelIndex(placed, grid.size());
  if (!idx) return;
  const strategy::GridLevel& neighbour = grid[static_cast<size_t>(*idx)];
  if (!neighbour.Filled) return;
  f.Rearmed = *idx;
  if (mode == RearmMode::kClassic) {
    f.RearmedSide = f.Triggered.Direction == Side::kBuy ? "sell" : "buy";
  } else {
    f.RearmedSide = neighbour.Side;
  }
}

}  // namespace

std::optional<Refused> Engine::overLimit(const Order& order, int64_t tradesToday) const {
  const Limits& l = settings_.LiveLimits;
  if (l.MaxDailyTrades > 0 && tradesToday >= l.MaxDailyTrades) {
    return refusal(order, RefusalReason::kDailyTradeLimit, static_cast<double>(tradesToday),
                   static_cast<double>(l.MaxDailyTrades));
  }
  // Without the chain's balances the executor refuses the swap anyway.
  if (!state_.Holdings) return std::nullopt;
  const double eth = state_.Holdings->ETHBalance;
  if (order.Direction == Side::kBuy && l.MaxPositionUSD > 0) {
    const double held = (eth + order.Quantity) * order.Price;
    if (held > l.MaxPositionUSD) {
      return refusal(order, RefusalReason::kPositionLimit, held, l.MaxPositionUSD);
    }
  }
  // A buy brings ETH in, but its fee is paid from the ETH there is before it does.
  const double left = order.Direction == Side::kSell ? eth - order.Quantity : eth;
  if (l.MinETHForGas > 0 && left < l.MinETHForGas) {
    return refusal(order, RefusalReason::kGasReserve, left, l.MinETHForGas);
  }
  return std::nullopt;
}

std::optional<LimitStopped> Engine::LimitStop(double price,
                                              std::optional<double> startPrice) const {
  const bool enforced = settings_.PaperTrading ? settings_.EnforceLimitsOnPaper
                                              : settings_.LiveExecution;
  if (!enforced || !state_.Holdings || price <= 0) return std::nullopt;
  const Limits& l = settings_.LiveLimits;
  if (l.StopLossPercent <= 0 && l.TakeProfitPercent <= 0) return std::nullopt;
  const Wallet& w = *state_.Holdings;
  const auto pnl = Valuation::At({w.InitialETH, w.InitialUSDC}, {w.ETHBalance, w.USDCBalance},
                                 price, startPrice)
                       .PnLPercent();
  if (!pnl) return std::nullopt;
  const double pct = *pnl;
  if (l.StopLossPercent > 0 && pct <= -l.StopLossPercent) {
    return LimitStopped{
        "STOP_LOSS_PERCENT", l.StopLossPercent, pct,
        Sprintf("stop-loss reached: P&L %.2f%% at $%.2f/ETH (STOP_LOSS_PERCENT %g)", pct, price,
                l.StopLossPercent)};
  }
  if (l.TakeProfitPercent > 0 && pct >= l.TakeProfitPercent) {
    return LimitStopped{
        "TAKE_PROFIT_PERCENT", l.TakeProfitPercent, pct,
        Sprintf("take-profit reached: P&L %.2f%% at $%.2f/ETH (TAKE_PROFIT_PERCENT %g)", pct,
                price, l.TakeProfitPercent)};
  }
  return std::nullopt;
}

Outcome Engine::trade(const Order& order, const Observation& obs, RandomSource& random) const {
  const Time at = obs.At;
  if (!settings_.PaperTrading && settings_.LiveExecution) {
    if (auto refused = overLimit(order, obs.TradesToday)) return *refused;
    return Submitted{order, SwapIntent(order.Level, at)};
  }
  if (auto why = refusedUndrawn()) return refusal(order, *why);
  if (settings_.EnforceLimitsOnPaper) {
    if (auto refused = overLimit(order, obs.TradesToday)) return *refused;
  }
  const Wallet& w = *state_.Holdings;
  if (settings_.PoolPricing) return poolTrade(order, at, obs.Quote, w);

  Fill f;
  f.Triggered = order;
  f.At = at;
  f.Slippage = random.Uniform() * settings_.SlippageMaxPercent / 100;
  f.Gas = settings_.GasETH;
  if (auto refused = lacking(order, w)) return *refused;
  if (order.Direction == Side::kBuy) {
    f.ETHAmount = order.Quantity * (1 - f.Slippage);
    f.USDCAmount = order.ExpectedUSDC;
  } else {
    f.ETHAmount = order.Quantity;
    f.USDCAmount = order.ExpectedUSDC * (1 - f.Slippage);
  }
  return complete(std::move(f), w);
}

Outcome Engine::poolTrade(const Order& order, Time at,
                          const std::optional<Result<PoolQuote>>& quote, const Wallet& w) const {
  auto noQuote = [&](std::string why) {
    Refused r = refusal(order, RefusalReason::kPoolQuote);
    r.Detail = std::move(why);
    return r;
  };
  // Never a made-up price: without the pool's own figure the level waits for the next check.
  if (!quote) return noQuote("none was asked for");
  if (!*quote) return noQuote(quote->error().message());
  const PoolQuote& q = **quote;
  // A quote taken for the grid as it was before a rebuild prices some other order.
  if (q.Level != order.Level || q.Direction != order.Direction || q.Quantity != order.Quantity) {
    return noQuote("the quote is for another order (the grid changed meanwhile)");
  }
  if (!(q.USDC > 0) || !std::isfinite(q.USDC) || !(q.Gas >= 0) || !std::isfinite(q.Gas) ||
      !(order.Quantity > 0)) {
    return noQuote(Sprintf("the quote of %g USDC and %g ETH of gas is not a usable amount", q.USDC,
                           q.Gas));
  }
  const double poolPrice = q.USDC / order.Quantity;
  // The limit a live swap of this order carries (live::LimitsFor): the level's value widened by
  // the slippage allowed, against the bot. Beyond it the router would revert the swap.
  const double s = settings_.PoolSlippagePercent / 100;
  const double value = order.Quantity * order.LevelPrice;
  if (order.Direction == Side::kBuy) {
    const double limit = value * (1 + s);
    if (q.USDC > limit) {
      return refusal(order, RefusalReason::kPoolSlippage, poolPrice, limit / order.Quantity);
    }
    if (q.USDC > w.USDCBalance) {
      return refusal(order, RefusalReason::kInsufficientUSDC, w.USDCBalance, q.USDC);
    }
  } else {
    const double limit = value * (1 - s);
    if (q.USDC < limit) {
      return refusal(order, RefusalReason::kPoolSlippage, poolPrice, limit / order.Quantity);
    }
    if (w.ETHBalance < order.Quantity + q.Gas) {
      return refusal(order, RefusalReason::kInsufficientETH, w.ETHBalance, order.Quantity + q.Gas);
    }
  }

  Fill f;
  f.Triggered = order;
  // The trade is the pool's: its price and value are what the router quoted.
  f.Triggered.Price = poolPrice;
  f.Triggered.ExpectedUSDC = q.USDC;
  f.At = at;
  // Against the price that triggered the order, as a settled live swap's is: positive when the
  // pool gives less than that price said.
  if (order.Price > 0) {
    const double moved = (poolPrice - order.Price) / order.Price;
    f.Slippage = order.Direction == Side::kBuy ? moved : -moved;
  }
  f.Gas = q.Gas;
  f.ETHAmount = order.Quantity;
  f.USDCAmount = q.USDC;
  return complete(std::move(f), w);
}

Filled Engine::complete(Fill f, const Wallet& w) const {
  double eth = w.ETHBalance;
  double usdc = w.USDCBalance;
  if (f.Triggered.Direction == Side::kBuy) {
    usdc -= f.USDCAmount;
    eth += f.ETHAmount;
  } else {
    eth -= f.ETHAmount;
    usdc += f.USDCAmount;
  }
  eth -= f.Gas;
  f.TxHash = PaperTxHash(f.Triggered.Direction, f.At);

  strategy::GridLevel placed = state_.Grid[static_cast<size_t>(f.Triggered.Level)];
  placed.Index = f.Triggered.Level;
  setRearm(f, state_.Grid, placed, settings_.Rearm);

  PaperTrade& r = f.Record;
  r.ID = static_cast<int64_t>(w.Trades.size()) + 1;
  r.Timestamp = f.At.UTC().RFC3339();
  r.Direction = f.Triggered.Direction;
  r.GridLevel = f.Triggered.Level;
  r.TriggerPrice = f.Triggered.LevelPrice;
  r.ExecutionPrice = f.Triggered.Price;
  r.ETHAmount = f.ETHAmount;
  r.USDCAmount = f.USDCAmount;
  r.SlippagePct = f.Slippage * 100;
  r.GasCost = f.Gas;
  r.BalanceAfter = BalSnap{eth, usdc};
  return Filled{std::move(f)};
}

namespace {

bool inGrid(const State& s, int index) {
  return index >= 0 && static_cast<size_t>(index) < s.Grid.size();
}

Status checkFill(const State& s, const Fill& f) {
  for (int index : {f.Triggered.Level, f.Rearmed.value_or(f.Triggered.Level)}) {
    if (!inGrid(s, index)) {
      return Fail(Errorf("fill of grid level %d: level %d is not in the grid of %d levels",
                         f.Triggered.Level, index, s.Grid.size()));
    }
  }
  return Ok();
}

// A level is sent one swap at a time, and only an armed one.
Status checkSubmit(const State& s, const Submitted& sub) {
  if (!inGrid(s, sub.Triggered.Level)) {
    return Fail(Errorf("swap for grid level %d: level %d is not in the grid of %d levels",
                       sub.Triggered.Level, sub.Triggered.Level, s.Grid.size()));
  }
  const strategy::GridLevel& level = s.Grid[static_cast<size_t>(sub.Triggered.Level)];
  if (level.Filled || level.Pending) {
    return Fail(Errorf("swap for grid level %d: the level is not armed", sub.Triggered.Level));
  }
  return Ok();
}

std::optional<int> pendingLevel(const State& s, const std::string& intent) {
  for (size_t i = 0; i < s.Grid.size(); ++i) {
    if (s.Grid[i].Pending == intent) return static_cast<int>(i);
  }
  return std::nullopt;
}

Status checkRelease(const State& s, const Released& r) {
  if (pendingLevel(s, r.Intent) != r.Level) {
    return Fail(Errorf("no grid level is pending for swap %s", r.Intent));
  }
  return Ok();
}

// `f` has passed checkFill on `s`.
void applyTo(State& s, const Fill& f) {
  strategy::GridLevel& level = s.Grid[static_cast<size_t>(f.Triggered.Level)];
  level.Filled = true;
  level.FilledAt = f.At;
  level.TxHash = f.TxHash;
  level.Pending.reset();
  ++s.TradesExecuted;
  if (f.Rearmed) {
    strategy::GridLevel& opposite = s.Grid[static_cast<size_t>(*f.Rearmed)];
    if (!f.RearmedSide.empty()) opposite.Side = f.RearmedSide;
    opposite.Filled = false;
    opposite.FilledAt.reset();
    opposite.TxHash.reset();
  }
  if (s.Holdings) {
    Wallet& w = *s.Holdings;
    w.ETHBalance = f.Record.BalanceAfter.ETH;
    w.USDCBalance = f.Record.BalanceAfter.USDC;
    w.TotalGas += f.Gas;
    w.Trades.push_back(f.Record);
  }
}

// `step` has passed checkStep on `s`.
void applyTo(State& s, const Stepped& step) {
  s.PriceChecks = step.PriceChecks;
  s.LastETHPrice = step.LastETHPrice;
  s.BasePrice = step.BasePrice;
  if (step.Grid) s.Grid = *step.Grid;
  if (const Fill* f = step.fill()) applyTo(s, *f);
  if (const Submitted* sub = step.submitted()) {
    s.Grid[static_cast<size_t>(sub->Triggered.Level)].Pending = sub->Intent;
  }
  if (const auto* released = std::get_if<Released>(&step.Effect)) {
    s.Grid[static_cast<size_t>(released->Level)].Pending.reset();
    if (s.Holdings) s.Holdings->TotalGas += released->Gas;
  }
}

// What a step must pass before `s` takes it.
Status checkStep(const State& s, const Stepped& step) {
  if (const Fill* f = step.fill()) MORVA_RETURN_IF_ERROR(checkFill(s, *f));
  if (const Submitted* sub = step.submitted()) MORVA_RETURN_IF_ERROR(checkSubmit(s, *sub));
  if (const auto* released = std::get_if<Released>(&step.Effect)) {
    MORVA_RETURN_IF_ERROR(checkRelease(s, *released));
  }
  return Ok();
}

// A step of the core's own on the current state: no price observed, nothing counted.
Stepped unobserved(const State& state, uint64_t generation, Time at) {
  Stepped s;
  s.Generation = generation;
  s.At = at;
  s.Verdict = PriceVerdict::kAccepted;
  s.Price = state.LastETHPrice;
  s.PriceChecks = state.PriceChecks;
  s.LastETHPrice = state.LastETHPrice;
  s.BasePrice = state.BasePrice;
  return s;
}

}  // namespace

Result<Stepped> Engine::Settle(const Settlement& in) const {
  const auto index = pendingLevel(state_, in.Intent);
  if (!index) return Fail(Errorf("no grid level is pending for swap %s", in.Intent));
  const strategy::GridLevel& level = state_.Grid[static_cast<size_t>(*index)];
  Stepped s = unobserved(state_, generation_, in.At);

  Fill f;
  f.Triggered.Level = *index;
  f.Triggered.Direction = SideFromText(level.Side);
  f.Triggered.LevelPrice = level.Price;
  f.Triggered.Price = in.Price;
  f.Triggered.Quantity = in.ETHAmount;
  f.Triggered.ExpectedUSDC = in.USDCAmount;
  f.At = in.At;
  // Against the price that triggered the order, as a paper trade's is: positive when the pool
  // paid less than that price said.
  if (in.TickPrice > 0) {
    const double moved = (in.Price - in.TickPrice) / in.TickPrice;
    f.Slippage = f.Triggered.Direction == Side::kBuy ? moved : -moved;
  }
  f.Gas = in.Gas;
  f.ETHAmount = in.ETHAmount;
  f.USDCAmount = in.USDCAmount;
  f.TxHash = in.TxHash;
  strategy::GridLevel placed = level;
  placed.Index = *index;
  setRearm(f, state_.Grid, placed, settings_.Rearm);
  PaperTrade& r = f.Record;
  r.ID = state_.Holdings ? static_cast<int64_t>(state_.Holdings->Trades.size()) + 1 : 1;
  r.Timestamp = in.At.UTC().RFC3339();
  r.Direction = f.Triggered.Direction;
  r.GridLevel = *index;
  r.TriggerPrice = level.Price;
  r.ExecutionPrice = in.Price;
  r.ETHAmount = in.ETHAmount;
  r.USDCAmount = in.USDCAmount;
  r.SlippagePct = f.Slippage * 100;
  r.GasCost = in.Gas;
  r.BalanceAfter = in.BalanceAfter;
  s.Effect = Filled{std::move(f)};
  return s;
}

Result<Stepped> Engine::Release(const std::string& intent, Time at, std::string why,
                                double gas) const {
  const auto index = pendingLevel(state_, intent);
  if (!index) return Fail(Errorf("no grid level is pending for swap %s", intent));
  Stepped s = unobserved(state_, generation_, at);
  s.Effect = Released{*index, intent, std::move(why), gas};
  return s;
}

void Engine::SetBalances(BalSnap balances, Time at) {
  if (!state_.Holdings) {
    state_.Holdings = Wallet::Fresh(balances.ETH, balances.USDC, at);
  } else {
    state_.Holdings->ETHBalance = balances.ETH;
    state_.Holdings->USDCBalance = balances.USDC;
  }
  ++generation_;
}

void Engine::ChargeGas(double eth) {
  if (!state_.Holdings || eth <= 0) return;
  state_.Holdings->TotalGas += eth;
  ++generation_;
}

Stepped Engine::Unstored(Stepped step) const {
  step.Effect = NoTrigger{};
  step.OnStored.clear();
  return step;
}

Result<Change> Engine::Preview(Stepped step) const {
  MORVA_RETURN_IF_ERROR(checkStep(state_, step));
  return Change(std::move(step), generation_);
}

State Engine::After(const Change& change) const {
  State next = state_;
  applyTo(next, change.step());
  return next;
}

Status Engine::Commit(const Change& change) {
  if (change.generation_ != generation_) {
    return Fail(Error("change made on an earlier state of the core"));
  }
  applyTo(state_, change.step());
  ++generation_;
  return Ok();
}

Status Engine::Take(const Stepped& step) {
  if (step.Generation != generation_) {
    return Fail(Error("step taken on an earlier state of the core"));
  }
  MORVA_RETURN_IF_ERROR(checkStep(state_, step));
  applyTo(state_, step);
  ++generation_;
  return Ok();
}

QuietBand Engine::Quiet() const {
  strategy::UntriggeredRange free = strategy::FindUntriggeredRange(state_.Grid);
  const QuietBand sane = SaneBand();
  return QuietBand{std::max(free.low, sane.low), std::min(free.high, sane.high)};
}

// Past the quiet band's edge the level a price triggers changes only at an armed level's price:
// between two of them (`stops`, ordered away from the band) every price triggers the level the
// nearer one triggers. Within such a stretch a price further from the band never turns a refused
// order into one that fills (a cheaper buy needs less USDC, a sale's ETH does not depend on the
// price), so where a refusal gives way is found by bisection. The span ends at the first price
// that fills or is refused for another reason.
RefusedSpan Engine::refusedFrom(double edge, std::span<const double> stops) const {
  RefusedSpan span{edge};
  if (!settings_.PaperTrading && settings_.LiveExecution) return span;  // submitted, not refused
  // A pool-priced order's fate is the quote's, which no price band foretells.
  if (settings_.PaperTrading && settings_.PoolPricing) return span;
  std::optional<RefusalReason> undrawn = refusedUndrawn();
  double from = edge;
  for (const double to : stops) {
    const strategy::GridLevel* level = strategy::FindTriggeredLevel(from, state_.Grid);
    if (level == nullptr) return span;
    auto why = [&](double p) -> std::optional<RefusalReason> {
      if (undrawn) return undrawn;
      auto refused = lacking(orderAt(*level, p), *state_.Holdings);
      return refused ? std::optional(refused->Reason) : std::nullopt;
    };
    const auto reason = why(from);
    if (!reason || (span.bound != edge && *reason != span.reason)) return span;
    span.reason = *reason;
    span.draws = !undrawn;
    // Both ends are positive, where the order of the bit patterns is the order of the prices.
    auto in = std::bit_cast<int64_t>(from), out = std::bit_cast<int64_t>(to);
    const int64_t last = out + (in > out ? 1 : -1);  // the segment's price next to `to`
    if (why(std::bit_cast<double>(last)) == reason) {
      span.bound = from = to;
      continue;
    }
    while (in - out > 1 || out - in > 1) {
      const int64_t mid = in + (out - in) / 2;
      (why(std::bit_cast<double>(mid)) == reason ? in : out) = mid;
    }
    span.bound = std::bit_cast<double>(out);
    return span;
  }
  return span;
}

StillBand Engine::Still() const {
  StillBand b;
  b.quiet = Quiet();
  b.low.bound = b.quiet.low;
  b.high.bound = b.quiet.high;
  if (!(b.quiet.low < b.quiet.high)) return b;
  const strategy::UntriggeredRange free = strategy::FindUntriggeredRange(state_.Grid);
  // The armed levels past each edge, out to the sane range's end; an edge that is the sane
  // range's own leaves nothing past it to refuse.
  const auto [low, high] = SaneBand();
  std::vector<double> buys, sells;
  for (const auto& level : state_.Grid) {
    if (level.Filled || level.Pending) continue;
    if (level.Side == "buy" && level.Price < free.low && level.Price > low) {
      buys.push_back(level.Price);
    }
    if (level.Side == "sell" && level.Price > free.high && level.Price < high) {
      sells.push_back(level.Price);
    }
  }
  std::sort(buys.begin(), buys.end(), std::greater<>());
  std::sort(sells.begin(), sells.end());
  buys.erase(std::unique(buys.begin(), buys.end()), buys.end());
  sells.erase(std::unique(sells.begin(), sells.end()), sells.end());
  buys.push_back(low);
  sells.push_back(high);
  if (free.low == b.quiet.low) b.low = refusedFrom(free.low, buys);
  if (free.high == b.quiet.high) b.high = refusedFrom(free.high, sells);
  return b;
}

void Engine::PassQuiet(int64_t checks, double last) {
  state_.PriceChecks += checks;
  state_.LastETHPrice = last;
  ++generation_;
}

Report Engine::Figures(double price, Time now) const {
  Report r;
  r.Grid = strategy::GetGridStats(state_.Grid);
  r.PriceChecks = state_.PriceChecks;
  r.TradesExecuted = state_.TradesExecuted;
  // Live, the wallet is the chain's balances, which only a bot that trades on the chain reads.
  if ((settings_.PaperTrading || settings_.LiveExecution) && state_.Holdings) {
    r.Paper = state_.Holdings->Stats(price, now);
  }
  return r;
}

std::vector<Message> Engine::StatusReport(double price, Time now) const {
  const Report report = Figures(price, now);
  const strategy::GridStats& stats = report.Grid;
  const bool paper = settings_.PaperTrading;
  const auto& wallet = state_.Holdings;
  const double eth = wallet ? wallet->ETHBalance : 0;
  const double usdc = wallet ? wallet->USDCBalance : 0;
  std::vector<Message> out;
  out.push_back(chat(Sprintf(
      "%sStatus: ETH @ $%.2f | ETH: %.4f ($%.2f) | USDC: %.2f | Grid: %d/%d buys, %d/%d sells | "
      "Checks: %d | Trades: %d",
      paper ? "[PAPER] " : "", price, eth, eth * price, usdc, stats.FilledBuys,
      stats.PendingBuys + stats.FilledBuys, stats.FilledSells,
      stats.PendingSells + stats.FilledSells, report.PriceChecks, report.TradesExecuted) +
      // Said only for the rule that is not the default, so the default's line stays as it was.
      std::string(settings_.Rearm == RearmMode::kClassic ? " | Re-arm: classic" : "")));
  if (report.Paper) {
    const PaperStats& ps = *report.Paper;
    const char* sign = ps.UnrealizedPnL >= 0 ? "+" : "";
    out.push_back(chat(Sprintf(
        "[%s P&L] Initial: $%.2f -> Current: $%.2f | P&L: %s$%.2f (%s%.2f%%) | Gas: %.6f ETH "
        "($%.2f) | Running: %.1fh",
        paper ? "PAPER" : "LIVE", ps.HodlValueUSD, ps.CurrentValueUSD, sign, ps.UnrealizedPnL,
        sign, ps.UnrealizedPnLPct, ps.TotalGasSpent, ps.GasSpentUSD, ps.RunningTimeHours)));
  }
  return out;
}

}  // namespace morva::engine
