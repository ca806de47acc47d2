#include "internal/bot/gridbot.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/bot/entropy_seed.h"
#include "internal/bot/paper_wallet.h"
#include "internal/bot/run_timer.h"
#include "internal/bot/state_row.h"
#include "internal/chain/quantity.h"
#include "internal/engine/from_config.h"
#include "internal/engine/valuation.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/repository/tradingday.h"

namespace morva::bot {
namespace {

// Test builds only: MORVA_FAULT_KILL_AT names a point of a live swap (stored: its row is stored
// and nothing broadcast; sent: broadcast and not yet marked so; mined: its receipt recorded and
// not yet settled) at which the process kills itself as kill -9 would, so the whole-process
// tests can restart it from exactly there.
void faultPoint([[maybe_unused]] std::string_view point) {
#ifdef MORVA_FAULT_HOOKS
  static const char* at = std::getenv("MORVA_FAULT_KILL_AT");
  if (at != nullptr && point == at) ::kill(::getpid(), SIGKILL);
#endif
}

// A fee of a row (decimal wei) in gwei, as the chat shows it.
std::string gweiText(const std::string& wei) {
  auto v = chain::ParseDecimal(wei);
  return v ? chain::FormatUnits(*v, 9) : wei;
}

}  // namespace

models::Trade TradeRow(const engine::Fill& fill, bool paper) {
  models::Trade trade;
  trade.Timestamp = fill.At;
  trade.Side = std::string(engine::SideText(fill.Triggered.Direction));
  trade.Price = fill.Triggered.Price;
  trade.Quantity = fill.Triggered.Quantity;
  trade.USDValue = fill.Triggered.ExpectedUSDC;
  trade.GridLevel = fill.Triggered.Level;
  trade.TxHash = fill.TxHash;
  trade.IsPaperTrade = paper;
  trade.SlippagePercent = fill.Slippage * 100;
  trade.GasCostETH = fill.Gas;
  return trade;
}

namespace {

// Cancels a context when the scope ends.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

engine::SRLevels levelsOf(const external::SRResult& sr) {
  return engine::SRLevels{sr.Support, sr.Resistance, sr.Midpoint, sr.Method, sr.LookbackDays};
}

}  // namespace

GridBot::GridBot(BotParts parts)
    : parts_(std::move(parts)),
      cfg(parts_.cfg),
      metrics_(parts_.metrics ? parts_.metrics : metrics::BotMetrics::Unregistered()),
      engine_(
          [&] {
            engine::Settings settings = engine::SettingsFromConfig(*cfg);
            settings.LiveExecution = !cfg->PaperTradingEnabled && parts_.executor != nullptr;
            settings.PoolPricing = cfg->PaperTradingEnabled && parts_.poolQuoter != nullptr;
            settings.PoolSlippagePercent = cfg->MaxSlippagePercent;
            return settings;
          }(),
          engine::State{}),
      random_(EntropySeed()) {
  if (!parts_.heartbeat) parts_.heartbeat = std::make_shared<Heartbeat>();
  if (!cfg->PaperTradingEnabled) metrics_->GasReserve(cfg->MinETHForGas);
  if (engine_.settings().PoolPricing) metrics_->PoolPricing();
  if (!parts_.dune) {
    log::Println("[S/R] Dune API key not set - using fallback (current price as midpoint)");
  } else {
    log::Printf("[S/R] Dune Analytics configured: %s method, %d-day lookback\n", cfg->SRMethod,
                cfg->SRLookbackDays);
  }
}

std::shared_ptr<GridBot> NewGridBot(BotParts parts) {
  return std::make_shared<GridBot>(std::move(parts));
}

// ---- start-up ----

Status GridBot::Init(const Context& ctx) {
  std::lock_guard lock(mu_);
  engine::State restored;
  if (auto st = loadState(ctx, restored); !st) {
    log::Printf("Warning: failed to load state: %s\n", st.error().message());
  }
  if (cfg->PaperTradingEnabled) {
    auto wallet = LoadPaperWallet(ctx, *parts_.gridRepo, cfg->PaperInitialETH,
                                  cfg->PaperInitialUSDC, Time::Now(), &storedTrades_);
    if (!wallet) return Fail(Error::Wrap("paper wallet init", wallet.error()));
    restored.Holdings = std::move(*wallet);
  } else if (parts_.executor) {
    // The chain's balances are the wallet; its starting point is the first live start's, kept
    // with the grid state like a paper wallet's.
    auto balances = parts_.executor->Balances(ctx);
    if (!balances) return Fail(Error::Wrap("live wallet init", balances.error()));
    auto stored = parts_.gridRepo->GetPaperWallet(ctx);
    if (!stored) return Fail(Error::Wrap("live wallet init", stored.error()));
    engine::Wallet w = engine::Wallet::Fresh(balances->ETH, balances->USDC, Time::Now());
    if (*stored && !models::CorruptWalletFigure(**stored)) {
      w = WalletOf(**stored, w.StartTime);
      w.ETHBalance = balances->ETH;
      w.USDCBalance = balances->USDC;
    } else if (auto st = parts_.gridRepo->InitializePaperWallet(ctx, balances->ETH, balances->USDC);
               !st) {
      return Fail(Error::Wrap("live wallet init", st.error()));
    }
    log::Printf("[LIVE] Wallet %s: %.6f ETH, %.2f %s on chain\n", cfg->WalletAddress, w.ETHBalance,
                w.USDCBalance, cfg->QuoteTokenSymbol);
    restored.Holdings = std::move(w);
  }
  // loadState has checked the grid part; what is left cannot be refused.
  if (auto st = engine_.Restore(std::move(restored)); !st) return st;
  return Ok();
}

Status GridBot::loadState(const Context& ctx, engine::State& into) {
  MORVA_TRY(auto state, parts_.gridRepo->GetActive(ctx));
  // A stored wallet counts as loaded state too, even beside a grid that is not.
  stateLoaded_ = state && state->PaperETHBalance.has_value() && cfg->PaperTradingEnabled;
  std::optional<engine::State> stored;
  if (state) {
    MORVA_TRY(auto part, GridPartOf(*state));
    stored = std::move(part);
  }
  if (stored) {
    engine::State& s = *stored;
    // A row the core cannot trade on (a hand edit, a restore from an older version) is treated
    // as no row at all: the loop builds a fresh grid around the current price. The row itself
    // stays in the history; the next save makes a new one active.
    if (auto restored = engine_.Restore(s); !restored) {
      log::Printf("[BOT] Stored grid state %d is corrupt (%s) - starting with a fresh grid\n",
                  state->ID, EscapeControl(restored.error().message()));
      return Ok();
    }
    into = std::move(s);
    stateLoaded_ = true;
    LastSRRefresh = state->LastSRRefresh;
    log::Printf("Loaded state from DB: %d grid levels, %d trades\n", into.Grid.size(),
                into.TradesExecuted);
    compareWithSettings(into);
    return Ok();
  }
  log::Println("No existing state found in DB - will initialize fresh");
  return Ok();
}

namespace {

std::string describe(const strategy::GridShape& shape) {
  return morva::Sprintf("%d levels, %s%% spacing, $%s per level", shape.LevelCount,
                        morva::Sprintf("%.6g", shape.SpacingPercent),
                        morva::Sprintf("%.6g", shape.AmountPerGrid));
}

}  // namespace

void GridBot::compareWithSettings(engine::State& restored) const {
  if (restored.Grid.empty()) return;
  if (parts_.rebuildGrid) {
    for (const strategy::GridLevel& level : restored.Grid) {
      // Setting the grid aside would forget the swap, whose settlement must find its level.
      if (level.Pending) {
        log::Printf("[BOT] Not rebuilding the grid (--rebuild-grid): level %d has a swap in "
                    "flight; start with the flag again once it has settled\n",
                    level.Index);
        return;
      }
    }
    log::Printf("[BOT] Rebuilding the grid from the settings (--rebuild-grid): the stored grid "
                "of %d levels is set aside\n",
                restored.Grid.size());
    restored.Grid.clear();
    // The new grid centres on the analysis or the current price, as a first grid does.
    restored.BasePrice = 0;
    return;
  }
  const strategy::GridShape stored = strategy::ShapeOf(restored.Grid);
  const strategy::GridShape wanted{static_cast<int>(cfg->GridLevels), cfg->GridSpacingPercent,
                                   cfg->AmountPerGrid};
  if (strategy::SameShape(stored, wanted)) return;
  log::Printf("[WARN] The stored grid has %s; the settings give %s. Trading goes on with the "
              "stored grid until it is rebuilt; to build it from the settings now, start once "
              "with --rebuild-grid\n",
              describe(stored), describe(wanted));
}

void GridBot::saveState(const Context& ctx, const engine::State& state) {
  auto saved = parts_.gridRepo->Save(ctx, StateRow(state, LastSRRefresh));
  if (!saved) {
    log::Printf("Failed to save state to DB: %s\n", saved.error().message());
    return;
  }
  // A new grid carries over only a wallet already stored, and a first live start on an empty
  // database has none before its first swap: stored now, so a restart measures the P&L (and the
  // stop-loss) from this start rather than from its own.
  if (!cfg->PaperTradingEnabled && state.Holdings && !models::HasPaperWallet(*saved)) {
    if (auto st = parts_.gridRepo->InitializePaperWallet(ctx, state.Holdings->InitialETH,
                                                         state.Holdings->InitialUSDC);
        !st) {
      log::Printf("[LIVE] Could not store the wallet's starting point: %s\n", st.error().message());
    }
  }
}

// ---- outside services (never called under mu_) ----

GridBot::Fetched GridBot::fetchETHPrice(const Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  auto price = parts_.coingecko->GetETHPrice(ctx);
  metrics_->PriceFetchTook(std::chrono::steady_clock::now() - started);
  return Fetched{std::move(price), Time::Now()};
}

std::optional<engine::SRLevels> GridBot::fetchSR(const Context& ctx) {
  if (!parts_.dune) return std::nullopt;
  auto sr = parts_.dune->FetchSupportResistance(ctx, false);
  if (!sr) {
    log::Printf("[S/R] Dune fetch failed: %s — falling back to current price\n",
                sr.error().message());
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  LastSRRefresh = Time::Now();
  return levelsOf(*sr);
}

// ---- writes and lines ----

void GridBot::recordPrice(const Context& ctx, double price, Time at) {
  // The history feeds the charts and the backtest's --from-db replays; a price that cannot be
  // recorded is still good to trade on, but the gap must show.
  if (auto recorded = parts_.priceRepo->Record(ctx, price, at); !recorded) {
    log::Printf("Failed to record price to DB: %s\n", recorded.error().message());
  }
}

void GridBot::countPrice(const Context& ctx, const engine::Stepped& step, bool write) {
  switch (step.Verdict) {
    case engine::PriceVerdict::kAccepted:
      metrics_->PriceAccepted(*step.Accepted, step.At);
      if (write) recordPrice(ctx, *step.Accepted, step.At);
      break;
    case engine::PriceVerdict::kFetchFailed:
      metrics_->PriceRejected(metrics::PriceRejection::kFetchFailed);
      break;
    case engine::PriceVerdict::kOutOfRange:
      metrics_->PriceRejected(metrics::PriceRejection::kOutOfRange);
      break;
  }
}

void GridBot::emit(const std::vector<engine::Message>& lines, bool quietChat) const {
  for (const engine::Message& m : lines) {
    if (m.to == engine::Message::To::kLog) {
      log::Write(log::Stream::kOut, m.text);
    } else if (!quietChat) {
      parts_.notify->Send(m.text);
    }
  }
}

void GridBot::showFigures(double price, Time now) {
  metrics_->Show(engine_.state(), engine_.Figures(price, now));
}

void GridBot::setRunState(RunState state) { metrics_->RunState(state); }

// ---- grids ----

Status GridBot::InitializeGrid(const Context& ctx, const std::optional<external::SRResult>& sr) {
  std::optional<engine::SRLevels> levels;
  if (sr) {
    levels = levelsOf(*sr);
  } else {
    levels = fetchSR(ctx);
  }
  return rebuild(ctx, fetchETHPrice(ctx), engine::Rebuild{std::move(levels), true}, sr.has_value());
}

Status GridBot::Recalculate(const Context& ctx, const external::SRResult& sr) {
  return rebuild(ctx, fetchETHPrice(ctx), engine::Rebuild{levelsOf(sr), false}, true);
}

Status GridBot::Recentre(const Context& ctx) {
  metrics_->PriceCheck();
  return rebuild(ctx, fetchETHPrice(ctx), engine::Rebuild{std::nullopt, false}, false);
}

Status GridBot::rebuild(const Context& ctx, const Fetched& fetched, engine::Rebuild want,
                        bool srGiven, bool* permanent) {
  std::lock_guard lock(mu_);
  // A new grid over a trade that may be stored would lose it from the state the next trade
  // writes.
  if (!resolveUncertainTrade()) {
    return Fail(Errorf("cannot initialize grid: trade %s may not be stored yet",
                       uncertain_->trade.TxHash.value_or("")));
  }
  // A result handed in counts as a fresh analysis, like one fetched.
  if (srGiven) LastSRRefresh = fetched.at;
  engine::Stepped stepped =
      engine_.Step(engine::Observation{fetched.at, fetched.price, std::move(want)}, random_);
  engine_.Narrate(stepped);
  countPrice(ctx, stepped);
  // A rebuild carries no fill, so it cannot be refused.
  auto change = engine_.Preview(std::move(stepped));
  if (!change) return Fail(change.error());
  const engine::Stepped& step = change->step();
  // A rebuild's only write is the grid state; when it fails the bot goes on with the new grid
  // in memory, and the next save writes it whole.
  if (step.rebuilt()) saveState(ctx, engine_.After(*change));
  (void)engine_.Commit(*change);
  emit(step.Events);
  if (step.rebuilt()) {
    showFigures(engine_.state().LastETHPrice, fetched.at);
    if (running.load()) setRunState(RunState::kTrading);
  }
  if (const auto* failed = std::get_if<engine::NotRebuilt>(&step.Effect)) {
    if (permanent) *permanent = failed->Permanent;
    return Fail(failed->Why);
  }
  return Ok();
}

std::optional<BotState> GridBot::Snapshot() {
  std::lock_guard lock(mu_);
  if (engine_.state().Grid.empty()) return std::nullopt;
  return BotState{engine_.state().Grid, engine_.state().LastETHPrice};
}

// ---- the loop ----

void GridBot::Run(const Context& ctx) {
  running.store(true);
  parts_.notify->Send(morva::Sprintf("Starting ETH grid trader with %d levels, %.1f%% spacing",
                                     cfg->GridLevels, cfg->GridSpacingPercent));
  {
    std::lock_guard lock(mu_);
    if (engine_.state().Grid.empty()) {
      setRunState(RunState::kWaiting);
    } else {
      setRunState(RunState::kTrading);
      log::Printf("\n%s\n\n", strategy::FormatGridDisplay(engine_.state().Grid,
                                                         engine_.state().BasePrice,
                                                         cfg->AmountPerGrid));
    }
  }

  int64_t seconds = cfg->PriceCheckIntervalSeconds;
  if (seconds <= 0) {
    log::Printf("[WARN] PRICE_CHECK_INTERVAL_SECONDS is %d (must be positive) - using %d seconds\n",
                seconds, kDefaultPriceCheckIntervalSeconds);
    seconds = kDefaultPriceCheckIntervalSeconds;
  }
  Ticker ticker{std::chrono::seconds(seconds)};
  LoopWaiter waiter(ctx, stopCh);

  for (;;) {
    {
      Heartbeat::Step step(*parts_.heartbeat);
      if (!tick(ctx)) break;
    }
    switch (waiter.WaitUntil(ticker.Next())) {
      case LoopWaiter::Wake::kTimer:
        ticker.Consume(Clock::now());
        continue;
      case LoopWaiter::Wake::kCancelled:
        break;
      case LoopWaiter::Wake::kStopped:
        parts_.notify->Send("Grid trader shutting down");
        break;
    }
    break;
  }
  setRunState(RunState::kStopped);
  running.store(false);
}

bool GridBot::tick(const Context& ctx) {
  const Fetched fetched = fetchETHPrice(ctx);
  bool needGrid = false;
  {
    std::lock_guard lock(mu_);
    needGrid = engine_.state().Grid.empty();
  }
  bool recordPrice = true;
  if (needGrid) {
    bool permanent = false;
    if (!buildFirstGrid(ctx, fetched, permanent)) return !permanent;
    recordPrice = false;  // the build has recorded this check's price
  }

  auto quote = quotePool(ctx, fetched);
  bool traded = false;
  double price = 0;
  {
    std::lock_guard lock(mu_);
    traded = check(ctx, fetched, recordPrice, std::move(quote));
    price = engine_.state().LastETHPrice;
    if (!traded) {
      if (price > 0 && !ctx.Done() && !stopCh.Raised()) maybeReportStatus(price, fetched.at);
      return true;
    }
  }

  // The cooldown holds no lock, so a recalculation or a snapshot can be served meanwhile.
  // Nor is it work in progress: the watchdog waits for the next step.
  int64_t cooldown = cfg->PostTradeCooldownSeconds;
  parts_.heartbeat->End();
  if (cooldown > 0 && stopCh.WaitFor(std::chrono::seconds(cooldown))) return true;
  parts_.heartbeat->Begin();

  std::lock_guard lock(mu_);
  maybeReportStatus(price, fetched.at);
  return true;
}

bool GridBot::buildFirstGrid(const Context& ctx, const Fetched& fetched, bool& permanent) {
  // Without a price the build fails whatever the analysis says; the analytics service is asked
  // only when there is a price to build on.
  bool usable = fetched.price.has_value();
  {
    std::lock_guard lock(mu_);
    usable = usable || engine_.state().LastETHPrice > 0;
  }
  std::optional<engine::SRLevels> sr;
  if (usable) sr = fetchSR(ctx);
  Status built = rebuild(ctx, fetched, engine::Rebuild{std::move(sr), true}, false, &permanent);
  if (!built) {
    log::Printf("Failed to initialize grid: %s\n", built.error().message());
    if (!permanent && !firstGridReported_) {
      firstGridReported_ = true;
      parts_.notify->Send(morva::Sprintf(
          "Cannot build the first grid yet (%s) - trying again at every price check",
          built.error().message()));
    }
    return false;
  }
  metrics_->GridBuiltAtStart();
  std::lock_guard lock(mu_);
  log::Printf("\n%s\n\n", strategy::FormatGridDisplay(engine_.state().Grid,
                                                     engine_.state().BasePrice,
                                                     cfg->AmountPerGrid));
  return true;
}

std::optional<Result<engine::PoolQuote>> GridBot::quotePool(const Context& ctx,
                                                            const Fetched& fetched) {
  if (!engine_.settings().PoolPricing) return std::nullopt;
  std::optional<engine::Order> order;
  {
    std::lock_guard lock(mu_);
    order = engine_.OrderFor(engine::Observation{fetched.at, fetched.price});
  }
  // Quiet checks, most of them, ask the node nothing.
  if (!order) return std::nullopt;
  auto [quoteCtx, cancel] = Context::WithTimeout(ctx, kPoolQuoteTimeout);
  CancelOnExit guard{cancel};
  return parts_.poolQuoter->Quote(quoteCtx, *order);
}

bool GridBot::check(const Context& ctx, const Fetched& fetched, bool record,
                    std::optional<Result<engine::PoolQuote>> quote) {
  // Nor while an earlier trade may or may not be stored: a decision on a state that lacks it
  // could trade its level twice.
  bool decidable = resolveUncertainTrade();
  // Live, every swap in flight is settled or followed first, so a decision sees every level that
  // is pending and the wallet as the chain holds it.
  if (parts_.executor) decidable = reconcileSwaps(ctx, fetched.at) && decidable;
  int64_t tradesToday = 0;
  if (parts_.executor) decidable = liveLimits(ctx, fetched, tradesToday) && decidable;
  // Once a stop is under way no new trade begins: its writes would outlive the request to stop.
  const bool mayTrade = decidable && !ctx.Done() && !stopCh.Raised();
  engine::Observation obs{fetched.at, fetched.price, std::nullopt, mayTrade};
  obs.TradesToday = tradesToday;
  obs.Quote = std::move(quote);
  engine::Stepped step = engine_.Step(obs, random_);
  // Counted where the engine counts the checks the status line reports; a rebuild's price is
  // not a check.
  metrics_->PriceCheck();
  engine_.Narrate(step);
  // With a trade, the price row is written in the trade's transaction instead.
  if (record) countPrice(ctx, step, step.fill() == nullptr);
  if (step.submitted()) {
    limitRefused_.clear();
    const bool sent = submitSwap(ctx, step);
    showFigures(engine_.state().LastETHPrice, fetched.at);
    return sent;
  }
  if (step.fill() == nullptr) {
    bool quiet = false;
    if (const auto* refused = std::get_if<engine::Refused>(&step.Effect)) {
      metrics_->TradeRefused(refused->Reason);
      // A limit refuses the same level at every check until it lifts: said once.
      if (engine::IsLimit(refused->Reason)) {
        quiet = !limitRefused_.insert(refused->Triggered.Level).second;
      }
    }
    if (!quiet) emit(step.Events);
    commitUnstored(std::move(step));
    failedOrder_.reset();
    showFigures(engine_.state().LastETHPrice, fetched.at);
    return false;
  }
  std::optional<models::PricePoint> price;
  if (record && step.Accepted) {
    price.emplace();
    price->Price = *step.Accepted;
    price->Timestamp = step.At;
  }
  const bool traded = storeFill(step, std::move(price));
  showFigures(engine_.state().LastETHPrice, fetched.at);
  return traded;
}

bool GridBot::storeFill(const engine::Stepped& step, std::optional<models::PricePoint> price) {
  const engine::Fill& fill = *step.fill();
  const auto order = std::make_pair(fill.Triggered.Level, fill.Triggered.Direction);
  // The chat heard of this order when its first attempt failed; while the failure lasts (the
  // database is down, say) every further attempt is only printed.
  const bool quiet = failedOrder_ == order;

  // The announcement goes out before the outcome of the writes, which storeTrade prints.
  emit(step.Events, quiet);
  auto change = engine_.Preview(step);
  Status stored = Ok();
  if (!change) {
    stored = Fail(change.error());
  } else {
    // The counters and the last price of this check come with the stored state.
    models::GridState row = StateRow(engine_.After(*change), LastSRRefresh, storedTrades_);
    models::Trade trade = TradeRow(fill, cfg->PaperTradingEnabled);
    stored = storeTrade(UncertainTrade{std::move(*change), std::move(row), std::move(trade),
                                       std::move(price), step.OnStored});
  }

  if (stored) {
    failedOrder_.reset();
    return true;
  }
  // The trade did not happen; the check itself did.
  commitUnstored(engine_.Unstored(step));
  log::Printf("Trade execution failed: %s\n", stored.error().message());
  if (!quiet) {
    // A COMMIT without answer may have stored the trade; the next check finds out.
    const bool unknown = uncertain_.has_value();
    parts_.notify->Send(morva::Sprintf(
        "%s%s at grid level %d %s: %s", cfg->PaperTradingEnabled ? "[PAPER] " : "",
        engine::SideLabel(fill.Triggered.Direction), fill.Triggered.Level,
        unknown ? "may not have been stored - writing it again" : "NOT executed",
        stored.error().message()));
  }
  failedOrder_ = order;
  return false;
}

// ---- live swaps ----

bool GridBot::refreshBalances(const Context& ctx, Time now) {
  auto balances = parts_.executor->Balances(ctx);
  if (!balances) {
    log::Printf("[LIVE] Could not read the wallet's balances: %s\n", balances.error().message());
    return false;
  }
  engine_.SetBalances(*balances, now);
  return true;
}

bool GridBot::reconcileSwaps(const Context& ctx, Time now) {
  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  if (uncertainSwap_) {
    auto stored = parts_.chainTxs->ByHash(writeCtx, uncertainSwap_->tx.TxHash);
    if (!stored) {
      log::Printf("[LIVE] Swap %s may not be stored yet: %s\n", uncertainSwap_->tx.TxHash,
                  stored.error().message());
      return false;
    }
    // Stored: its level is pending, and the reconciliation below sends it. Not stored: nothing
    // of it happened.
    if (*stored) commitStored(uncertainSwap_->change);
    uncertainSwap_.reset();
  }
  if (uncertainEnd_) {
    auto stored = parts_.chainTxs->ByHash(writeCtx, uncertainEnd_->end.move.TxHash);
    if (!stored) {
      log::Printf("[LIVE] The end of %s may not be stored yet: %s\n",
                  uncertainEnd_->end.move.TxHash, stored.error().message());
      return false;
    }
    // Stored: applied now. Not stored: the reconciliation below finds the end again.
    if (*stored && (*stored)->State == uncertainEnd_->end.move.To) {
      endStored(uncertainEnd_->end, uncertainEnd_->change, now);
    }
    uncertainEnd_.reset();
  }
  if (tradingStopped_) return false;
  auto pass = parts_.executor->Reconcile(
      ctx, now, [&](const live::SwapEnd& end) { return storeApprovalEnd(writeCtx, end); });
  if (!pass) {
    log::Printf("[LIVE] Reconciliation failed: %s\n", pass.error().message());
    return false;
  }
  bool ok = true;
  if (!pass->ends.empty()) faultPoint("mined");
  for (const live::SwapEnd& end : pass->ends) {
    Result<engine::Stepped> stepped =
        end.settled ? engine_.Settle(*end.settled)
                    : engine_.Release(end.tx.Intent, now, end.why, end.GasETH);
    std::optional<models::Trade> trade;
    std::optional<engine::Change> change;
    models::GridState row = StateRow(engine_.state(), LastSRRefresh);
    if (stepped) {
      engine_.Narrate(*stepped);
      if (auto c = engine_.Preview(*stepped)) {
        row = StateRow(engine_.After(*c), LastSRRefresh);
        change = std::move(*c);
      }
    } else {
      // The grid no longer has the level (a state restored without it): the swap is still a
      // trade, recorded without a level to fill.
      log::Printf("[LIVE] %s\n", stepped.error().message());
    }
    if (end.settled) {
      engine::Fill fill;
      if (change && change->step().fill()) {
        fill = *change->step().fill();
      } else {
        fill.Triggered.Direction = engine::SideFromText(end.tx.Side);
        fill.Triggered.Level = end.tx.GridLevel;
        fill.Triggered.Price = end.settled->Price;
        fill.Triggered.Quantity = end.settled->ETHAmount;
        fill.Triggered.ExpectedUSDC = end.settled->USDCAmount;
        fill.At = end.settled->At;
        fill.Gas = end.settled->Gas;
        fill.TxHash = end.settled->TxHash;
      }
      trade = TradeRow(fill, false);
    }
    if (auto stored = parts_.gridRepo->SaveSwapEnd(writeCtx, row, end.move, trade); !stored) {
      if (!stored.error().Is(repository::kStaleTransition)) {
        log::Printf("[LIVE] Could not store the end of swap %s: %s\n", end.tx.TxHash,
                    stored.error().message());
        ok = false;
        if (stored.error().Is(repository::kCommitUncertain)) {
          // The later ends wait: a state written for them now would lack this one's if it is
          // stored.
          uncertainEnd_ = UncertainEnd{end, std::move(change)};
          break;
        }
        continue;
      }
    }
    endStored(end, change, now);
  }
  for (const models::ChainTx& stuck : pass->stuck) replaceSwap(ctx, stuck, now);
  showUnfinished(writeCtx, now);
  showChainFigures(ctx, writeCtx);
  tellApprovals();
  if (parts_.executor->NonceTaken() && !tradingStopped_) {
    tradingStopped_ = true;
    metrics_->NonceTaken();
    const std::string line =
        "[LIVE] Trading stopped: a nonce of the wallet was used by a transaction this service "
        "did not sign; check the wallet's transactions and restart";
    log::Println(line);
    parts_.notify->Send(line);
  }
  return refreshBalances(ctx, now) && ok && !tradingStopped_;
}

void GridBot::endStored(const live::SwapEnd& end, const std::optional<engine::Change>& change,
                        Time now) {
  if (end.tx.Kind != "swap") {
    engine_.ChargeGas(end.GasETH);
    if (end.move.To == "settled" || end.move.To == "reverted") {
      metrics_->TransactionEnded(end.GasETH, std::nullopt);
    }
    return;
  }
  if (change) {
    commitStored(*change);
    emit(change->step().OnStored);
    if (end.settled) metrics_->Traded(change->step().fill()->Triggered.Direction);
  }
  swapEnded(end.settled.has_value());
  if (end.move.To == "settled" || end.move.To == "reverted") {
    std::optional<double> took;
    if (end.settled && end.FirstSentAt) {
      // From the first broadcast: a replacement does not make the swap quicker.
      took = std::chrono::duration<double>(now.Sub(*end.FirstSentAt)).count();
    }
    metrics_->TransactionEnded(end.GasETH, took);
  }
}

Status GridBot::storeApprovalEnd(const Context& ctx, const live::SwapEnd& end) {
  engine::State after = engine_.state();
  if (after.Holdings) after.Holdings->TotalGas += end.GasETH;
  auto stored =
      parts_.gridRepo->SaveSwapEnd(ctx, StateRow(after, LastSRRefresh), end.move, std::nullopt);
  if (!stored && stored.error().Is(repository::kCommitUncertain)) {
    uncertainEnd_ = UncertainEnd{end, std::nullopt};
    return stored;
  }
  // Moved already: this end's own earlier write, whose COMMIT got no answer, went through.
  if (!stored && !stored.error().Is(repository::kStaleTransition)) return stored;
  endStored(end, std::nullopt, Time::Now());
  return stored;
}

namespace {

// The value a limit's setting has now, as stored with a stop it made.
std::optional<double> settingNow(const config::Config& cfg, const std::string& limit) {
  if (limit == "STOP_LOSS_PERCENT") return cfg.StopLossPercent;
  if (limit == "TAKE_PROFIT_PERCENT") return cfg.TakeProfitPercent;
  if (limit == "MAX_FAILED_TRADES_IN_ROW") return static_cast<double>(cfg.MaxFailedTradesInRow);
  return std::nullopt;
}

}  // namespace

bool GridBot::restoreStops(const Context& ctx) {
  if (stopsRestored_) return true;
  if (!parts_.stops) return stopsRestored_ = true;
  auto [readCtx, cancel] = Context::WithTimeout(ctx, kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  auto stops = parts_.stops->InForce(readCtx);
  if (!stops) {
    // Without them a stop the operator has not lifted could be traded through.
    log::Printf("[LIVE] Could not read the stored trading stops: %s\n", stops.error().message());
    return false;
  }
  for (const models::TradingStop& stop : *stops) {
    const std::optional<double> now = settingNow(*cfg, stop.Limit);
    // The same number (1 and 1.0 alike) keeps it; any other, 0 (off) included, lifts it. A
    // limit this version does not know cannot be lifted by a setting and stays.
    if (!now || *now == stop.Setting) {
      if (stop.Limit == "MAX_FAILED_TRADES_IN_ROW") {
        tradingPaused_ = true;
      } else {
        limitStop_ = stop.Reason;
      }
      metrics_->LimitStop(true);
      parts_.notify->Send(morva::Sprintf(
          "[LIVE] Trading stays stopped: %s (since %s). To trade again, change %s (or set it "
          "to 0) and restart",
          stop.Reason, stop.StoppedAt.UTC().RFC3339(), stop.Limit));
      continue;
    }
    const std::string why =
        morva::Sprintf("%s changed from %g to %g", stop.Limit, stop.Setting, *now);
    if (auto resumed = parts_.stops->Resume(readCtx, stop.ID, Time::Now(), why); !resumed) {
      log::Printf("[LIVE] Could not store that trading resumes: %s\n", resumed.error().message());
      limitStop_.reset();
      tradingPaused_ = false;
      return false;
    }
    parts_.notify->Send(morva::Sprintf("[LIVE] Trading resumes: %s since it stopped at %s (%s)",
                                       why, stop.StoppedAt.UTC().RFC3339(), stop.Reason));
  }
  return stopsRestored_ = true;
}

void GridBot::stopFor(models::TradingStop stop) { unstoredStops_.push_back(std::move(stop)); }

void GridBot::storeStops(const Context& ctx) {
  if (!parts_.stops) {
    unstoredStops_.clear();
    return;
  }
  auto [writeCtx, cancel] = Context::WithTimeout(ctx, kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  while (!unstoredStops_.empty()) {
    if (auto stored = parts_.stops->Record(writeCtx, unstoredStops_.front()); !stored) {
      // Trading is stopped all the same; only a restart before the write would forget it.
      log::Printf("[LIVE] Could not store the trading stop: %s\n", stored.error().message());
      return;
    }
    unstoredStops_.erase(unstoredStops_.begin());
  }
}

bool GridBot::liveLimits(const Context& ctx, const Fetched& fetched, int64_t& tradesToday) {
  const double price = fetched.price && engine::IsSanePrice(*fetched.price)
                           ? *fetched.price
                           : engine_.state().LastETHPrice;
  std::optional<int64_t> counted;
  const bool allowed = limitsAllow(ctx, fetched, price, counted);
  if (counted) tradesToday = *counted;
  showLimits(price, counted);
  return allowed;
}

bool GridBot::limitsAllow(const Context& ctx, const Fetched& fetched, double price,
                          std::optional<int64_t>& tradesToday) {
  if (!restoreStops(ctx)) return false;
  storeStops(ctx);
  if (limitStop_ || tradingPaused_) return false;
  if ((cfg->StopLossPercent > 0 || cfg->TakeProfitPercent > 0) && !startPrice_ &&
      engine_.state().Holdings) {
    // The price in force when the wallet first started live, as /v1/wallet values its start.
    auto at = parts_.priceRepo->GetAt(ctx, engine_.state().Holdings->StartTime);
    if (!at) {
      log::Printf("[LIVE] Could not read the start price: %s\n", at.error().message());
      return false;
    }
    if (*at) startPrice_ = (*at)->Price;
  }
  if (auto stop = engine_.LimitStop(price, startPrice_)) {
    limitStop_ = stop->Reason;
    metrics_->LimitStop(true);
    stopFor({.Limit = stop->Setting, .Setting = stop->Limit, .Figure = stop->PnLPercent,
             .Reason = stop->Reason, .StoppedAt = fetched.at});
    storeStops(ctx);
    const std::string line = morva::Sprintf(
        "[LIVE] Trading stopped: %s. The grid and the wallet are kept; swaps in flight are "
        "still followed. Change %s (or set it to 0) and restart to trade again",
        stop->Reason, stop->Setting);
    parts_.notify->Send(line);  // printed by the chat too
    return false;
  }
  if (cfg->MaxDailyTrades <= 0) return true;
  auto [readCtx, cancel] = Context::WithTimeout(ctx, kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  auto count = parts_.tradeRepo->CountLiveOnDay(readCtx, repository::TradingDay(fetched.at));
  if (!count) {
    // Without the count the limit cannot be kept, so no trade begins.
    log::Printf("[LIVE] Could not count today's trades: %s\n", count.error().message());
    return false;
  }
  tradesToday = *count;
  return true;
}

namespace {

// ETH of `gas` units at `perGas` wei (both decimal texts); 0 when either is unreadable.
double feeETH(const std::string& gas, const std::string& perGas) {
  auto g = chain::ParseDecimal(gas);
  auto p = chain::ParseDecimal(perGas);
  return g && p ? chain::UnitsToDouble(*g * *p, chain::kEtherDecimals) : 0;
}

}  // namespace

void GridBot::showChainFigures(const Context& nodeCtx, const Context& storeCtx) {
  // Figures only: a failed read leaves the last ones, and the next check reads again.
  auto nonce = parts_.executor->NextNonce(nodeCtx);
  if (nonce) metrics_->NextNonce(*nonce);
  if (auto spent = parts_.chainTxs->GasSpentETH(storeCtx)) metrics_->GasSpent(*spent);
  if (!parts_.liveStatus) return;
  auto rows = parts_.chainTxs->Unfinished(storeCtx);
  if (!rows) return;
  std::optional<uint64_t> head;
  for (const models::ChainTx& tx : *rows) {
    if (tx.BlockNumber && !head) {
      auto h = parts_.executor->Head(nodeCtx);
      if (!h) break;  // the depths are unknown this time
      head = *h;
    }
  }
  std::vector<InFlightTx> inFlight;
  for (const models::ChainTx& tx : *rows) {
    InFlightTx f;
    f.Kind = tx.Kind;
    f.Intent = tx.Intent;
    f.TxHash = tx.TxHash;
    f.State = tx.State;
    f.Nonce = tx.Nonce;
    if (tx.Kind == "swap") {
      f.Side = tx.Side;
      f.GridLevel = tx.GridLevel;
    }
    if (tx.GasUsed && tx.EffectiveGasPrice) {
      f.FeeETH = feeETH(*tx.GasUsed, *tx.EffectiveGasPrice);
      f.FeeFinal = true;
    } else {
      f.FeeETH = feeETH(std::to_string(tx.GasLimit), tx.MaxFeePerGas);
    }
    f.BlockNumber = tx.BlockNumber;
    if (tx.BlockNumber && head) {
      f.Confirmations = std::max<int64_t>(0, static_cast<int64_t>(*head) - *tx.BlockNumber + 1);
    }
    f.SignedAt = tx.SignedAt;
    f.SentAt = tx.SentAt;
    inFlight.push_back(std::move(f));
  }
  const int64_t needed = std::max<int64_t>(cfg->ChainConfirmations, 1);
  parts_.liveStatus->Update([&](LiveStatus& s) {
    if (nonce) s.NextNonce = *nonce;
    s.ConfirmationsNeeded = needed;
    s.InFlight = std::move(inFlight);
  });
}

void GridBot::showLimits(double price, std::optional<int64_t> tradesToday) {
  if (!parts_.liveStatus) return;
  const auto& wallet = engine_.state().Holdings;
  std::optional<double> pnl;
  if (wallet && price > 0) {
    pnl = engine::Valuation::At({wallet->InitialETH, wallet->InitialUSDC},
                                {wallet->ETHBalance, wallet->USDCBalance}, price, startPrice_)
              .PnLPercent();
  }
  std::optional<std::string> stopped = limitStop_;
  if (!stopped && tradingPaused_) stopped = "swaps in a row failed (MAX_FAILED_TRADES_IN_ROW)";
  if (!stopped && tradingStopped_) stopped = "a nonce of the wallet was used by another transaction";
  parts_.liveStatus->Update([&](LiveStatus& s) {
    s.TradesToday = tradesToday;
    s.MaxDailyTrades = cfg->MaxDailyTrades;
    s.PositionUSD = wallet && price > 0 ? std::optional(wallet->ETHBalance * price) : std::nullopt;
    s.MaxPositionUSD = cfg->MaxPositionSizeUSD;
    s.PnLPercent = pnl;
    s.StopLossPercent = cfg->StopLossPercent;
    s.TakeProfitPercent = cfg->TakeProfitPercent;
    s.ETH = wallet ? std::optional(wallet->ETHBalance) : std::nullopt;
    s.MinETHForGas = cfg->MinETHForGas;
    s.FailedInRow = failedInRow_;
    s.MaxFailedInRow = cfg->MaxFailedTradesInRow;
    s.Stopped = stopped;
  });
}

void GridBot::replaceSwap(const Context& ctx, const models::ChainTx& stuck, Time now) {
  const std::string swap =
      stuck.Kind == "approve"
          ? std::string("router approval")
          : morva::Sprintf("%s swap for grid level %d",
                           engine::SideLabel(engine::SideFromText(stuck.Side)), stuck.GridLevel);
  auto replaced = parts_.executor->Replace(ctx, stuck, now);
  if (!replaced) {
    // The old transaction stays live and watched; the next try comes a period later.
    log::Printf("[LIVE] Could not replace the %s (%s): %s\n", swap, stuck.TxHash,
                replaced.error().message());
    return;
  }
  if (!replaced->tx) {
    // Said once: the executor lists the transaction as stuck no more.
    parts_.notify->Send(morva::Sprintf(
        "[LIVE] %s not replaced: %s. %s stays as sent and is watched until it is mined; raise "
        "MAX_FEE_PER_GAS_GWEI and restart to bump it",
        swap, replaced->capped, stuck.TxHash));
    return;
  }
  const models::ChainTx& tx = *replaced->tx;
  metrics_->TransactionReplaced();
  const int64_t waited = stuck.SentAt ? std::chrono::duration_cast<std::chrono::seconds>(
                                            now.Sub(*stuck.SentAt)).count()
                                      : 0;
  // To the chat too (which prints it), before the broadcast, as a signed swap is.
  parts_.notify->Send(morva::Sprintf(
      "[LIVE] %s replaced after %ds unmined: %s (nonce %d, max fee %s gwei, tip %s gwei) in "
      "place of %s",
      swap, waited, tx.TxHash, tx.Nonce, gweiText(tx.MaxFeePerGas),
      gweiText(tx.MaxPriorityFeePerGas), stuck.TxHash));
  faultPoint("replaced");
  parts_.executor->Send(ctx, tx);
}

void GridBot::showUnfinished(const Context& ctx, Time now) {
  auto rows = parts_.chainTxs->Unfinished(ctx);
  auto replaced = parts_.chainTxs->Superseded(ctx);
  if (!rows || !replaced) return;  // the gauges keep their last figures; the next check reads again
  metrics::BotMetrics::Unfinished u;
  for (const models::ChainTx& tx : *rows) {
    if (tx.State == "signed") ++u.Signed;
    if (tx.State == "sent") ++u.Sent;
    if (tx.State == "mined") ++u.Mined;
    if (tx.State == "confirmed") ++u.Confirmed;
    // A replacement does not make a swap younger: its age counts from its first signing.
    Time first = tx.SignedAt;
    for (const models::ChainTx& old : *replaced) {
      if (old.Nonce == tx.Nonce && old.From == tx.From && old.SignedAt < first) {
        first = old.SignedAt;
      }
    }
    u.OldestSeconds =
        std::max(u.OldestSeconds, std::chrono::duration<double>(now.Sub(first)).count());
  }
  metrics_->UnfinishedTransactions(u);
}

void GridBot::swapEnded(bool settled) {
  if (settled) {
    failedInRow_ = 0;
    return;
  }
  ++failedInRow_;
  const int64_t most = cfg->MaxFailedTradesInRow;
  if (most <= 0 || failedInRow_ < most || tradingPaused_) return;
  tradingPaused_ = true;
  metrics_->LimitStop(true);
  const std::string reason = morva::Sprintf(
      "%d swaps in a row failed on the chain (MAX_FAILED_TRADES_IN_ROW is %d)", failedInRow_, most);
  // Stored at this check's limits, so a restart does not trade on by itself.
  stopFor({.Limit = "MAX_FAILED_TRADES_IN_ROW", .Setting = static_cast<double>(most),
           .Figure = static_cast<double>(failedInRow_), .Reason = reason,
           .StoppedAt = Time::Now()});
  parts_.notify->Send(morva::Sprintf(
      "[LIVE] Trading paused: %s; check the wallet and the node, then change "
      "MAX_FAILED_TRADES_IN_ROW (or set it to 0) and restart",
      reason));
}

bool GridBot::submitSwap(const Context& ctx, const engine::Stepped& step) {
  const engine::Submitted& sub = *step.submitted();
  const auto order = std::make_pair(sub.Triggered.Level, sub.Triggered.Direction);
  const bool quiet = failedOrder_ == order;
  emit(step.Events, quiet);
  auto refuse = [&](const Error& why) {
    commitUnstored(engine_.Unstored(step));
    log::Printf("Trade execution failed: %s\n", why.message());
    if (!quiet) {
      parts_.notify->Send(morva::Sprintf("%s at grid level %d NOT executed: %s",
                                         engine::SideLabel(sub.Triggered.Direction), sub.Triggered.Level,
                                         why.message()));
    }
    failedOrder_ = order;
    return false;
  };
  auto tx = parts_.executor->Prepare(ctx, sub, step.Price, step.At);
  tellApprovals();
  if (!tx && (tx.error().Is(live::kApprovalNeeded) || tx.error().Is(live::kApprovalPending))) {
    // The level stays armed: it trades at a later check, once the approval is confirmed.
    commitUnstored(engine_.Unstored(step));
    failedOrder_ = order;  // the chat heard of the order with the approval
    awaitApproval(ctx, sub, tx.error(), step.At);
    return false;
  }
  if (!tx) return refuse(tx.error());
  auto change = engine_.Preview(step);
  if (!change) return refuse(change.error());

  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  // Stored before it is sent: a crash from here on leaves a row to reconcile, never a swap on
  // the chain that the service does not know of.
  auto stored =
      parts_.gridRepo->SaveSubmission(writeCtx, StateRow(engine_.After(*change), LastSRRefresh), *tx);
  if (!stored) {
    metrics_->TradeTransactionFailed();
    if (stored.error().Is(repository::kCommitUncertain)) {
      uncertainSwap_ = UncertainSwap{std::move(*change), *tx};
      // The check counted all the same; the level waits for the store's answer.
      commitUnstored(engine_.Unstored(step));
      log::Printf("Trade execution failed: %s\n", stored.error().message());
      return false;
    }
    return refuse(Error::Wrap("save swap", stored.error()));
  }
  commitStored(*change);
  failedOrder_.reset();
  // To the chat too (which prints it): the operator sees the hash to follow before it settles.
  parts_.notify->Send(morva::Sprintf("[LIVE] %s swap for grid level %d signed: %s (nonce %d)",
                                     engine::SideLabel(sub.Triggered.Direction), sub.Triggered.Level,
                                     stored->TxHash, stored->Nonce));
  faultPoint("stored");
  parts_.executor->Send(ctx, *stored, [] { faultPoint("sent"); });
  return true;
}

void GridBot::awaitApproval(const Context& ctx, const engine::Submitted& sub, const Error& why,
                            Time now) {
  const std::string side(engine::SideLabel(sub.Triggered.Direction));
  if (why.Is(live::kApprovalPending)) {
    if (awaitedApproval_ != why.message()) {
      awaitedApproval_ = why.message();
      log::Printf("[LIVE] %s at grid level %d waits for the router's %s\n", side,
                  sub.Triggered.Level, why.message());
    }
    return;
  }
  auto tx = parts_.executor->PrepareApproval(ctx, now);
  if (!tx) {
    const std::string line = morva::Sprintf("%s at grid level %d NOT executed: %s; the approval "
                                            "cannot be sent: %s",
                                            side, sub.Triggered.Level, why.message(),
                                            tx.error().message());
    // Told once while it lasts (the chat prints it), then printed only.
    if (awaitedApproval_ != line) {
      awaitedApproval_ = line;
      parts_.notify->Send(line);
    } else {
      log::Printf("Trade execution failed: %s\n", line);
    }
    return;
  }
  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  // Stored before it is sent, as a swap is. A COMMIT without answer may have stored it: then
  // the next reconciliation sends it, and the next buy waits for it; otherwise nothing happened.
  auto stored = parts_.chainTxs->Insert(writeCtx, *tx);
  if (!stored) {
    log::Printf("[LIVE] Could not store the router's approval: %s\n", stored.error().message());
    return;
  }
  awaitedApproval_.clear();
  parts_.notify->Send(morva::Sprintf(
      "[LIVE] %s at grid level %d: %s; approving the router for %s of the quote token: %s "
      "(nonce %d). The buy waits for it",
      side, sub.Triggered.Level, why.message(), parts_.executor->AllowanceCapText(), stored->TxHash,
      stored->Nonce));
  faultPoint("approval-stored");
  parts_.executor->Send(ctx, *stored, [] { faultPoint("approval-sent"); });
}

void GridBot::tellApprovals() {
  for (const std::string& line : parts_.executor->TakeNotices()) parts_.notify->Send(line);
}

void GridBot::commitUnstored(engine::Stepped step) {
  // A step without a trade checks nothing that can fail.
  if (auto change = engine_.Preview(std::move(step))) (void)engine_.Commit(*change);
}

void GridBot::commitStored(const engine::Change& change) {
  if (engine_.Commit(change)) return;
  // Checks went on without trading while this trade's COMMIT was unknown, so the change was made
  // on an earlier state; the trade is the same on this one (no other trade or grid came between).
  if (auto again = engine_.Preview(change.step())) (void)engine_.Commit(*again);
}

void GridBot::maybeReportStatus(double currentPrice, Time now) {
  int64_t minutes = cfg->StatusReportIntervalMinutes;
  if (minutes > 0 && now.Sub(LastStatusReport) < std::chrono::minutes(minutes)) return;

  emit(engine_.StatusReport(currentPrice, now));
  LastStatusReport = now;
}

void GridBot::Shutdown() {
  // Raised even when the loop has not started yet: a loop that starts afterwards then ends after
  // its first tick instead of running on after its service let go of it.
  stopCh.Raise();
  log::Println("[BOT] Shutting down gracefully");
}

// ---- trades whose COMMIT is uncertain ----

bool GridBot::resolveUncertainTrade() {
  if (!uncertain_) return true;
  UncertainTrade pending = *uncertain_;
  log::Printf("[BOT] Writing trade %s again: its COMMIT got no answer\n",
              pending.trade.TxHash.value_or(""));
  if (auto st = storeTrade(std::move(pending)); !st) {
    log::Printf("Trade execution failed: %s\n", st.error().message());
    // A failure that is not a COMMIT's leaves nothing stored: the level may trigger again.
    return !uncertain_;
  }
  return true;
}

Status GridBot::storeTrade(UncertainTrade pending) {
  // Bound by its own time limit rather than by the process context, so a shutdown that arrives
  // while the trade is being written never cuts it short.
  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  uncertain_.reset();
  if (auto stored = parts_.gridRepo->SaveTrade(writeCtx, pending.row, pending.trade, pending.price);
      !stored) {
    metrics_->TradeTransactionFailed();
    Error err = Error::Wrap("save trade", stored.error());
    // The COMMIT may have gone through. Deciding again on a state without this trade could
    // trade its level a second time, so the same trade is written again before anything else;
    // the store keeps a trade once however often it is written.
    if (stored.error().Is(repository::kCommitUncertain)) uncertain_ = std::move(pending);
    return Fail(err);
  }
  if (pending.row.PaperTradeCount) storedTrades_ = static_cast<size_t>(*pending.row.PaperTradeCount);
  commitStored(pending.change);
  metrics_->Traded(pending.change.step().fill()->Triggered.Direction);
  emit(pending.onStored);
  return Ok();
}

}  // namespace morva::bot
