#include "internal/engine/engine.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "internal/platform/format.h"

namespace morva::engine {
bool IsSanePrice(double price) { return price >= kMinSanePrice && price <= kMaxSanePrice; }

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
  return Ok();
}

namespace {

Message log(std::string text) { return Message{Message::To::kLog, std::move(text)}; }
Message chat(std::string text) { return Message{Message::To::kChat, std::move(text)}; }

bool anyFilled(const strategy::Grid& grid) {
  return std::any_of(grid.begin(), grid.end(), [](const auto& l) { return l.Filled; });
}

// The same levels as far as trading goes: a rebuild into them would change nothing.
bool sameLevels(const strategy::Grid& a, const strategy::Grid& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Index == y.Index && x.Price == y.Price && x.Side == y.Side &&
           x.Quantity == y.Quantity && x.Filled == y.Filled;
  });
}

}  // namespace

Stepped Engine::Step(const Observation& obs, RandomSource& random) const {
  return obs.rebuild ? rebuild(obs) : check(obs, random);
}

void Engine::takePrice(const Observation& obs, Stepped& s) const {
  s.At = obs.At;
  s.PriceChecks = state_.PriceChecks;
  s.BasePrice = state_.BasePrice;
  s.LastETHPrice = state_.LastETHPrice;
  if (!obs.Price) {
    s.verdict = PriceVerdict::kFetchFailed;
    s.Observed = obs.Price;  // only a price not taken is narrated
  } else if (!IsSanePrice(*obs.Price)) {
    s.verdict = PriceVerdict::kOutOfRange;
    s.Observed = obs.Price;
  } else {
    s.verdict = PriceVerdict::kAccepted;
    s.Accepted = *obs.Price;
    s.LastETHPrice = *obs.Price;
  }
  // A price that is not believed leaves the decision on the last one that was.
  s.Price = s.LastETHPrice;
}

Stepped Engine::check(const Observation& obs, RandomSource& random) const {
  Stepped s;
  takePrice(obs, s);
  s.PriceChecks = state_.PriceChecks + 1;
  if (s.Price <= 0) {
    s.outcome = Skipped{};
    return s;
  }
  if (!obs.MayTrade) return s;
  const strategy::GridLevel* level = strategy::FindTriggeredLevel(s.Price, state_.Grid);
  if (level == nullptr) return s;

  s.outcome = trade(orderAt(*level, s.Price), obs.At, random);
  return s;
}

Order Engine::orderAt(const strategy::GridLevel& level, double price) const {
  // The level's position, not its stored Index, is what every later write uses: it cannot lie
  // outside the grid. Restore keeps the two equal.
  Order order;
  order.Level = static_cast<int>(&level - state_.Grid.data());
  order.side = SideFromText(level.Side);
  order.LevelPrice = level.Price;
  order.Price = price;
  order.Quantity = level.Quantity;
  order.ExpectedUSDC = level.Quantity * price;
  return order;
}

Stepped Engine::rebuild(const Observation& obs) const {
  Stepped s;
  takePrice(obs, s);
  const Rebuild& want = *obs.rebuild;
  // Without an analysis the range is drawn around the price itself (0 with none yet).
  SRLevels sr;
  if (want.sr) {
    sr = *want.sr;
  } else {
    sr = strategy::CreateFallbackSR(s.Price);
  }
  const double base = want.KeepBase ? state_.BasePrice : 0;
  const double centre = base != 0 ? base : sr.Midpoint;
  s.BasePrice = centre;
  if (s.Price <= 0) {
    s.outcome = NotRebuilt{Error("cannot initialize grid: invalid ETH price"), false};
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
    s.outcome = AlreadyCentred{centre};
    return s;
  }
  s.Analysis = std::move(sr);
  if (!levels) {
    // A centre that is not positive cannot come from a price that passed the check, so what
    // fails here is the settings, and they fail the same way every time.
    s.outcome = NotRebuilt{Error::Wrap("calculate grid", levels.error()), true};
    return s;
  }
  s.Grid = std::move(*levels);
  s.outcome = Rebuilt{centre};
  return s;
}

// The texts are made here, apart from the decision, so that a replay of millions of prices pays
// for none of them.
void Engine::Narrate(Stepped& s) const {
  auto& now = s.events;
  if (s.verdict == PriceVerdict::kFetchFailed) {
    now.push_back(log(Sprintf("Failed to fetch ETH price: %s\n", s.Observed.error().message())));
  } else if (s.verdict == PriceVerdict::kOutOfRange) {
    now.push_back(log(Sprintf("ETH price %.2f failed sanity check\n", *s.Observed)));
  }
  const Order* order = nullptr;
  if (const Fill* f = s.fill()) order = &f->order;
  if (const auto* refused = std::get_if<Refused>(&s.outcome)) order = &refused->order;
  if (std::holds_alternative<Skipped>(s.outcome)) {
    now.push_back(log("Could not fetch ETH price, skipping tick\n"));
  } else if (order) {
    now.push_back(log(Sprintf("Grid level %d triggered: %s ETH at $%.2f\n", order->Level,
                              SideText(order->side), order->LevelPrice)));
    now.push_back(chat(Sprintf(
        "%sExecuting %s at grid level %d: ~%.6f ETH for ~%.2f USDC (@ $%.2f/ETH)",
        settings_.PaperTrading ? "[PAPER] " : "", SideLabel(order->side), order->Level,
        order->Quantity, order->ExpectedUSDC, order->Price)));
  } else if (const auto* same = std::get_if<AlreadyCentred>(&s.outcome)) {
    now.push_back(log(Sprintf(
        "[BOT] Grid already centred at $%.2f with no level filled - keeping it\n", same->Centre)));
  }
  if (const auto* refused = std::get_if<Refused>(&s.outcome)) {
    now.push_back(log(Sprintf("Trade execution failed: %s\n", refused->why().message())));
  } else if (const Fill* f = s.fill()) {
    s.onStored.push_back(log(Sprintf(
        "[PAPER] %s executed: %.6f ETH for %.2f USDC (slippage: %.3f%%, gas: %.6f ETH)\n",
        SideLabel(f->order.side), f->ETHAmount, f->USDCAmount, f->Slippage * 100, f->Gas)));
    if (f->Rearmed) {
      s.onStored.push_back(log(Sprintf("Reset grid level %d for opposite trade\n", *f->Rearmed)));
    }
  }
  if (s.Analysis) {
    const SRLevels& sr = *s.Analysis;
    now.push_back(
        chat(Sprintf("S/R Analysis (%s, %dd): Support $%.2f | Resistance $%.2f | Midpoint $%.2f",
                     sr.Method, sr.LookbackDays, sr.Support, sr.Resistance, sr.Midpoint)));
  }
  if (const auto* built = std::get_if<Rebuilt>(&s.outcome); built && s.Grid && !s.Grid->empty()) {
    now.push_back(chat(Sprintf("Grid initialized: %d levels from $%.2f to $%.2f, center at $%.2f",
                               s.Grid->size(), s.Grid->front().Price, s.Grid->back().Price,
                               built->Centre)));
  }
}

Error Refused::why() const {
  switch (reason) {
    case RefusalReason::kLiveTrading: return Error("live trading not yet implemented (Phase 9)");
    case RefusalReason::kNoWallet: return Error("paper wallet not initialized");
    case RefusalReason::kInsufficientUSDC:
      return Errorf("insufficient USDC: have %.2f, need %.2f", Have, Need);
    case RefusalReason::kInsufficientETH:
      return Errorf("insufficient ETH: have %.6f, need %.6f", Have, Need);
  }
  return Error("trade refused");
}

std::optional<RefusalReason> Engine::refusedUndrawn() const {
  if (!settings_.PaperTrading) return RefusalReason::kLiveTrading;
  if (!state_.wallet) return RefusalReason::kNoWallet;
  return std::nullopt;
}

std::optional<Refused> Engine::lacking(const Order& order, const Wallet& w) const {
  if (order.side == Side::kBuy) {
    if (order.ExpectedUSDC > w.USDCBalance) {
      return Refused{order, RefusalReason::kInsufficientUSDC, w.USDCBalance, order.ExpectedUSDC};
    }
  } else if (w.ETHBalance < order.Quantity + settings_.GasETH) {
    // The gas comes out of the ETH balance too, so the sale must leave room for it.
    return Refused{order, RefusalReason::kInsufficientETH, w.ETHBalance,
                   order.Quantity + settings_.GasETH};
  }
  return std::nullopt;
}

Outcome Engine::trade(const Order& order, Time at, RandomSource& random) const {
  if (auto why = refusedUndrawn()) return Refused{order, *why};
  const Wallet& w = *state_.wallet;

  Fill f;
  f.order = order;
  f.At = at;
  f.Slippage = random.Uniform() * settings_.SlippageMaxPercent / 100;
  f.Gas = settings_.GasETH;
  if (auto refused = lacking(order, w)) return *refused;
  double eth = w.ETHBalance;
  double usdc = w.USDCBalance;
  if (order.side == Side::kBuy) {
    f.ETHAmount = order.Quantity * (1 - f.Slippage);
    f.USDCAmount = order.ExpectedUSDC;
    usdc -= f.USDCAmount;
    eth += f.ETHAmount;
  } else {
    f.ETHAmount = order.Quantity;
    f.USDCAmount = order.ExpectedUSDC * (1 - f.Slippage);
    eth -= f.ETHAmount;
    usdc += f.USDCAmount;
  }
  eth -= f.Gas;
  f.TxHash = PaperTxHash(order.side, at);

  strategy::GridLevel placed = state_.Grid[static_cast<size_t>(order.Level)];
  placed.Index = order.Level;
  if (auto idx = strategy::GetOppositeLevelIndex(placed, state_.Grid.size())) {
    if (state_.Grid[static_cast<size_t>(*idx)].Filled) f.Rearmed = *idx;
  }

  PaperTrade& r = f.Record;
  r.ID = static_cast<int64_t>(w.Trades.size()) + 1;
  r.Timestamp = at.UTC().RFC3339();
  r.side = order.side;
  r.GridLevel = order.Level;
  r.TriggerPrice = order.LevelPrice;
  r.ExecutionPrice = order.Price;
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
  for (int index : {f.order.Level, f.Rearmed.value_or(f.order.Level)}) {
    if (!inGrid(s, index)) {
      return Fail(Errorf("fill of grid level %d: level %d is not in the grid of %d levels",
                         f.order.Level, index, s.Grid.size()));
    }
  }
  return Ok();
}

// `f` has passed checkFill on `s`.
void applyTo(State& s, const Fill& f) {
  strategy::GridLevel& level = s.Grid[static_cast<size_t>(f.order.Level)];
  level.Filled = true;
  level.FilledAt = f.At;
  level.TxHash = f.TxHash;
  ++s.TradesExecuted;
  if (f.Rearmed) {
    strategy::GridLevel& opposite = s.Grid[static_cast<size_t>(*f.Rearmed)];
    opposite.Filled = false;
    opposite.FilledAt.reset();
    opposite.TxHash.reset();
  }
  if (s.wallet) {
    Wallet& w = *s.wallet;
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
}

}  // namespace

Result<State> Engine::Preview(const Stepped& step) const {
  if (const Fill* f = step.fill()) MORVA_RETURN_IF_ERROR(checkFill(state_, *f));
  State next = state_;
  applyTo(next, step);
  return next;
}

Status Engine::Commit(const Stepped& step) {
  if (const Fill* f = step.fill()) MORVA_RETURN_IF_ERROR(checkFill(state_, *f));
  applyTo(state_, step);
  return Ok();
}

QuietBand Engine::QuietBand() const {
  strategy::UntriggeredRange free = strategy::FindUntriggeredRange(state_.Grid);
  // The sane range's bounds are sane themselves, so the band stops just outside them.
  const double inf = std::numeric_limits<double>::infinity();
  return engine::QuietBand{std::max(free.above, std::nextafter(kMinSanePrice, -inf)),
                           std::min(free.below, std::nextafter(kMaxSanePrice, inf))};
}

// Past the quiet band's edge the level a price triggers changes only at an armed level's price:
// between two of them (`stops`, ordered away from the band) every price triggers the level the
// nearer one triggers. Within such a stretch a price further from the band never turns a refused
// order into one that fills (a cheaper buy needs less USDC, a sale's ETH does not depend on the
// price), so where a refusal gives way is found by bisection. The span ends at the first price
// that fills or is refused for another reason.
RefusedSpan Engine::refusedFrom(double edge, std::span<const double> stops) const {
  RefusedSpan span{edge};
  std::optional<RefusalReason> undrawn = refusedUndrawn();
  double from = edge;
  for (const double to : stops) {
    const strategy::GridLevel* level = strategy::FindTriggeredLevel(from, state_.Grid);
    if (level == nullptr) return span;
    auto why = [&](double p) -> std::optional<RefusalReason> {
      if (undrawn) return undrawn;
      auto refused = lacking(orderAt(*level, p), *state_.wallet);
      return refused ? std::optional(refused->reason) : std::nullopt;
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

StillBand Engine::StillBand() const {
  engine::StillBand b;
  b.quiet = QuietBand();
  b.below.bound = b.quiet.above;
  b.above.bound = b.quiet.below;
  if (!(b.quiet.above < b.quiet.below)) return b;
  const strategy::UntriggeredRange free = strategy::FindUntriggeredRange(state_.Grid);
  const double inf = std::numeric_limits<double>::infinity();
  // The armed levels past each edge, out to the sane range's end; an edge that is the sane
  // range's own leaves nothing past it to refuse.
  const double low = std::nextafter(kMinSanePrice, -inf), high = std::nextafter(kMaxSanePrice, inf);
  std::vector<double> buys, sells;
  for (const auto& level : state_.Grid) {
    if (level.Filled) continue;
    if (level.Side == "buy" && level.Price < free.above && level.Price > low) {
      buys.push_back(level.Price);
    }
    if (level.Side == "sell" && level.Price > free.below && level.Price < high) {
      sells.push_back(level.Price);
    }
  }
  std::sort(buys.begin(), buys.end(), std::greater<>());
  std::sort(sells.begin(), sells.end());
  buys.erase(std::unique(buys.begin(), buys.end()), buys.end());
  sells.erase(std::unique(sells.begin(), sells.end()), sells.end());
  buys.push_back(low);
  sells.push_back(high);
  if (free.above == b.quiet.above) b.below = refusedFrom(free.above, buys);
  if (free.below == b.quiet.below) b.above = refusedFrom(free.below, sells);
  return b;
}

void Engine::PassQuiet(int64_t checks, double last) {
  state_.PriceChecks += checks;
  state_.LastETHPrice = last;
}

Report Engine::Figures(double price, Time now) const {
  Report r;
  r.Grid = strategy::GetGridStats(state_.Grid);
  r.PriceChecks = state_.PriceChecks;
  r.TradesExecuted = state_.TradesExecuted;
  if (settings_.PaperTrading && state_.wallet) r.Paper = state_.wallet->Stats(price, now);
  return r;
}

}  // namespace morva::engine
