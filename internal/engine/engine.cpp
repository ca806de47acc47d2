#include "internal/engine/engine.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/platform/format.h"

namespace morva::engine {
namespace {

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

bool IsSanePrice(double price) { return price >= kMinSanePrice && price <= kMaxSanePrice; }

Settings SettingsFromConfig(const config::Config& cfg) {
  Settings s;
  s.PaperTrading = cfg.PaperTradingEnabled;
  s.SlippageMaxPercent = cfg.PaperSlippagePercent;
  s.GasETH = kPaperGasETH;
  s.LevelCount = clampToInt(cfg.GridLevels);
  s.SpacingPercent = cfg.GridSpacingPercent;
  s.AmountPerGrid = cfg.AmountPerGrid;
  return s;
}

std::string PaperTxHash(Side side, Time at) {
  return morva::Sprintf("0xPAPER_%s_%x", SideLabel(side), static_cast<uint64_t>(at.UnixNanos()));
}

Engine::Engine(Settings settings, State state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

bool Engine::AcceptPrice(double price) {
  if (!IsSanePrice(price)) return false;
  state_.LastETHPrice = price;
  return true;
}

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

Status Engine::RebuildGrid(double center) {
  state_.BasePrice = center;
  strategy::GridParams params;
  params.CenterPrice = center;
  params.LevelCount = settings_.LevelCount;
  params.SpacingPercent = settings_.SpacingPercent;
  params.AmountPerGrid = settings_.AmountPerGrid;
  auto levels = strategy::CalculateGridLevels(params);
  if (!levels) return Fail(Error::Wrap("calculate grid", levels.error()));
  state_.Grid = std::move(*levels);
  return Ok();
}

Decision Engine::OnPrice(double price, Time at, RandomSource& random) const {
  Decision d;
  const strategy::GridLevel* level = strategy::FindTriggeredLevel(price, state_.Grid);
  if (level == nullptr) return d;

  // The level's position, not its stored Index, is what every later write uses: it cannot lie
  // outside the grid. Restore keeps the two equal.
  const auto position = static_cast<size_t>(level - state_.Grid.data());
  Order order;
  order.Level = static_cast<int>(position);
  order.side = SideFromText(level->Side);
  order.LevelPrice = level->Price;
  order.Price = price;
  order.Quantity = level->Quantity;
  order.ExpectedUSDC = level->Quantity * price;
  d.triggered = order;

  if (!settings_.PaperTrading) {
    d.refusal = Error("live trading not yet implemented");
    d.refusal_reason = RefusalReason::kLiveTrading;
    return d;
  }
  if (!state_.wallet) {
    d.refusal = Error("paper wallet not initialized");
    d.refusal_reason = RefusalReason::kNoWallet;
    return d;
  }
  const Wallet& w = *state_.wallet;

  Fill f;
  f.order = order;
  f.At = at;
  f.Slippage = random.Uniform() * settings_.SlippageMaxPercent / 100;
  f.Gas = settings_.GasETH;
  double eth = w.ETHBalance;
  double usdc = w.USDCBalance;
  if (order.side == Side::kBuy) {
    if (order.ExpectedUSDC > usdc) {
      d.refusal = Errorf("insufficient USDC: have %.2f, need %.2f", usdc, order.ExpectedUSDC);
      d.refusal_reason = RefusalReason::kInsufficientUSDC;
      return d;
    }
    f.ETHAmount = order.Quantity * (1 - f.Slippage);
    f.USDCAmount = order.ExpectedUSDC;
    usdc -= f.USDCAmount;
    eth += f.ETHAmount;
  } else {
    // The gas comes out of the ETH balance too, so the sale must leave room for it.
    if (eth < order.Quantity + f.Gas) {
      d.refusal = Errorf("insufficient ETH: have %.6f, need %.6f", eth, order.Quantity + f.Gas);
      d.refusal_reason = RefusalReason::kInsufficientETH;
      return d;
    }
    f.ETHAmount = order.Quantity;
    f.USDCAmount = order.ExpectedUSDC * (1 - f.Slippage);
    eth -= f.ETHAmount;
    usdc += f.USDCAmount;
  }
  eth -= f.Gas;
  f.TxHash = PaperTxHash(order.side, at);

  strategy::GridLevel placed = *level;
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
  r.ExecutionPrice = price;
  r.ETHAmount = f.ETHAmount;
  r.USDCAmount = f.USDCAmount;
  r.SlippagePct = f.Slippage * 100;
  r.GasCost = f.Gas;
  r.BalanceAfter = BalSnap{eth, usdc};

  d.fill = std::move(f);
  return d;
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

}  // namespace

Result<State> Engine::After(const Fill& fill) const {
  MORVA_RETURN_IF_ERROR(checkFill(state_, fill));
  State next = state_;
  applyTo(next, fill);
  return next;
}

Status Engine::Apply(const Fill& fill) {
  MORVA_RETURN_IF_ERROR(checkFill(state_, fill));
  applyTo(state_, fill);
  return Ok();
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
