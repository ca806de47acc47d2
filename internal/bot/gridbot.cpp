#include "internal/bot/gridbot.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/bot/paper_wallet.h"
#include "internal/bot/run_timer.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace morva::bot {
namespace {

// Cancels a context when the scope ends.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

int clampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

GridBot::GridBot(std::shared_ptr<const config::Config> cfgIn,
                 std::shared_ptr<repository::PriceRepo> priceRepoIn,
                 std::shared_ptr<repository::TradeRepo> tradeRepoIn,
                 std::shared_ptr<repository::GridStateRepo> gridRepoIn,
                 std::shared_ptr<notifications::Sender> notifyIn,
                 std::shared_ptr<metrics::BotMetrics> metricsIn)
    : cfg(std::move(cfgIn)),
      priceRepo(std::move(priceRepoIn)),
      tradeRepo(std::move(tradeRepoIn)),
      gridRepo(std::move(gridRepoIn)),
      notify(std::move(notifyIn)),
      metrics_(metricsIn ? std::move(metricsIn) : metrics::BotMetrics::Unregistered()),
      engine_(engine::SettingsFromConfig(*cfg), engine::State{}),
      random_(engine::EntropySeed()) {
  coingecko = std::make_unique<external::CoinGeckoClient>(cfg->CoinGeckoAPIURL);
  if (cfg->DuneAPIKey.empty()) {
    log::Println("[S/R] Dune API key not set - using fallback (current price as midpoint)");
  } else {
    external::DuneOptions opts;
    opts.Method = cfg->SRMethod;
    opts.LookbackDays = clampToInt(cfg->SRLookbackDays);
    opts.RefreshHours = clampToInt(cfg->SRRefreshHours);
    dune = external::NewDuneClient(cfg->DuneAPIKey, opts, cfg->DuneAPIURL);
    log::Printf("[S/R] Dune Analytics configured: %s method, %d-day lookback\n", cfg->SRMethod,
                cfg->SRLookbackDays);
  }
}

std::shared_ptr<GridBot> NewGridBot(std::shared_ptr<const config::Config> cfg,
                                    std::shared_ptr<repository::PriceRepo> priceRepo,
                                    std::shared_ptr<repository::TradeRepo> tradeRepo,
                                    std::shared_ptr<repository::GridStateRepo> gridRepo,
                                    std::shared_ptr<notifications::Sender> notify,
                                    std::shared_ptr<metrics::BotMetrics> metrics) {
  return std::make_shared<GridBot>(std::move(cfg), std::move(priceRepo), std::move(tradeRepo),
                                   std::move(gridRepo), std::move(notify), std::move(metrics));
}

Status GridBot::Init(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto st = loadState(ctx); !st) {
    log::Printf("Warning: failed to load state: %s\n", st.error().message());
  }
  if (cfg->PaperTradingEnabled) {
    auto wallet =
        LoadPaperWallet(ctx, *gridRepo, cfg->PaperInitialETH, cfg->PaperInitialUSDC, Time::Now());
    if (!wallet) return Fail(Error::Wrap("paper wallet init", wallet.error()));
    engine_.RestoreWallet(std::move(*wallet));
  }
  return Ok();
}

Status GridBot::loadState(const Context& ctx) {
  MORVA_TRY(auto state, gridRepo->GetActive(ctx));
  if (state && !state->GridLevelsJSON.empty() && state->GridLevelsJSON != "null") {
    auto grid = strategy::DecodeGrid(state->GridLevelsJSON);
    if (!grid) return Fail(Error::Wrap("unmarshal grid", grid.error()));
    engine::State s = engine_.state();
    s.Grid = std::move(*grid);
    s.TradesExecuted = state->TradesExecuted;
    s.TotalProfit = state->TotalProfit;
    if (state->BasePrice) s.BasePrice = *state->BasePrice;
    // A row the core cannot trade on (a hand edit, a restore from an older version) is treated
    // as no row at all: the loop builds a fresh grid around the current price. The row itself
    // stays in the history; the next save makes a new one active.
    if (auto restored = engine_.Restore(std::move(s)); !restored) {
      log::Printf("[BOT] Stored grid state %d is corrupt (%s) - starting with a fresh grid\n",
                  state->ID, EscapeControl(restored.error().message()));
      return Ok();
    }
    LastSRRefresh = state->LastSRRefresh;
    log::Printf("Loaded state from DB: %d grid levels, %d trades\n", engine_.state().Grid.size(),
                engine_.state().TradesExecuted);
    return Ok();
  }
  log::Println("No existing state found in DB - will initialize fresh");
  return Ok();
}

models::GridState GridBot::stateRow(const engine::State& state) const {
  models::GridState data;
  data.BasePrice = state.BasePrice;
  data.GridLevelsJSON = strategy::EncodeGrid(state.Grid);
  data.TradesExecuted = state.TradesExecuted;
  data.TotalProfit = state.TotalProfit;
  data.LastSRRefresh = LastSRRefresh;
  return data;
}

void GridBot::saveState(const Context& ctx) {
  if (auto saved = gridRepo->Save(ctx, stateRow(engine_.state())); !saved) {
    log::Printf("Failed to save state to DB: %s\n", saved.error().message());
  }
}

double GridBot::fetchETHPrice(const Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  auto price = coingecko->GetETHPrice(ctx);
  metrics_->PriceFetchTook(std::chrono::steady_clock::now() - started);
  if (!price) {
    metrics_->PriceRejected(metrics::PriceRejection::kFetchFailed);
    log::Printf("Failed to fetch ETH price: %s\n", price.error().message());
    return engine_.state().LastETHPrice;
  }
  if (!engine_.AcceptPrice(*price)) {
    metrics_->PriceRejected(metrics::PriceRejection::kOutOfRange);
    log::Printf("ETH price %.2f failed sanity check\n", *price);
    return engine_.state().LastETHPrice;
  }
  metrics_->PriceAccepted(*price, Time::Now());
  // The history is a by-product; a price that cannot be recorded is still good to trade on.
  (void)priceRepo->Record(ctx, *price, Time::Now());
  return *price;
}

external::SRResult GridBot::fetchSR(const Context& ctx) {
  if (dune) {
    auto sr = dune->FetchSupportResistance(ctx, false);
    if (sr) {
      LastSRRefresh = Time::Now();
      return *sr;
    }
    log::Printf("[S/R] Dune fetch failed: %s — falling back to current price\n",
                sr.error().message());
  }
  double price = fetchETHPrice(ctx);
  strategy::FallbackSR fb = strategy::CreateFallbackSR(price);
  external::SRResult out;
  out.Support = fb.Support;
  out.Resistance = fb.Resistance;
  out.Midpoint = fb.Midpoint;
  out.AvgPrice = 0;
  out.Method = fb.Method;
  out.LookbackDays = fb.LookbackDays;
  return out;
}

Status GridBot::InitializeGrid(const Context& ctx, const std::optional<external::SRResult>& sr) {
  std::lock_guard lock(mu_);
  return initializeGrid(ctx, sr);
}

Status GridBot::Recalculate(const Context& ctx, const external::SRResult& sr) {
  std::lock_guard lock(mu_);
  engine_.SetBasePrice(0);
  return initializeGrid(ctx, sr);
}

std::optional<BotState> GridBot::Snapshot() {
  std::lock_guard lock(mu_);
  if (engine_.state().Grid.empty()) return std::nullopt;
  return BotState{engine_.state().Grid, engine_.state().LastETHPrice};
}

Status GridBot::initializeGrid(const Context& ctx, const std::optional<external::SRResult>& given) {
  // A new grid over a trade that may be stored would lose it from the state the next trade
  // writes.
  if (!resolveUncertainTrade()) {
    return Fail(Errorf("cannot initialize grid: trade %s may not be stored yet",
                       uncertain_->trade.TxHash.value_or("")));
  }
  external::SRResult sr;
  if (given) {
    sr = *given;
    LastSRRefresh = Time::Now();
  } else {
    sr = fetchSR(ctx);
  }

  double base = engine_.state().BasePrice;
  double center = base != 0 ? base : sr.Midpoint;
  engine_.SetBasePrice(center);

  if (fetchETHPrice(ctx) <= 0) return Fail("cannot initialize grid: invalid ETH price");

  notify->Send(morva::Sprintf(
      "S/R Analysis (%s, %dd): Support $%.2f | Resistance $%.2f | Midpoint $%.2f", sr.Method,
      sr.LookbackDays, sr.Support, sr.Resistance, sr.Midpoint));

  MORVA_RETURN_IF_ERROR(engine_.RebuildGrid(center));
  saveState(ctx);
  showFigures(engine_.state().LastETHPrice);

  const strategy::Grid& grid = engine_.state().Grid;
  notify->Send(morva::Sprintf("Grid initialized: %d levels from $%.2f to $%.2f, center at $%.2f",
                            grid.size(), grid.front().Price, grid.back().Price, center));
  return Ok();
}

void GridBot::Run(const Context& ctx) {
  running.store(true);
  notify->Send(morva::Sprintf("Starting ETH grid trader with %d levels, %.1f%% spacing",
                            cfg->GridLevels, cfg->GridSpacingPercent));
  {
    std::lock_guard lock(mu_);
    if (engine_.state().Grid.empty()) {
      if (auto st = initializeGrid(ctx, std::nullopt); !st) {
        log::Printf("Failed to initialize grid: %s\n", st.error().message());
        running.store(false);
        return;
      }
      metrics_->GridBuiltAtStart();
    }
    log::Printf("\n%s\n\n", strategy::FormatGridDisplay(engine_.state().Grid,
                                                       engine_.state().BasePrice,
                                                       cfg->AmountPerGrid));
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
    tick(ctx);
    switch (waiter.WaitUntil(ticker.Next())) {
      case LoopWaiter::Wake::kTimer:
        ticker.Consume(Clock::now());
        break;
      case LoopWaiter::Wake::kCancelled:
        running.store(false);
        return;
      case LoopWaiter::Wake::kStopped:
        running.store(false);
        notify->Send("Grid trader shutting down");
        return;
    }
  }
}

void GridBot::tick(const Context& ctx) {
  double price = 0;
  {
    std::lock_guard lock(mu_);
    engine_.CountPriceCheck();
    metrics_->PriceCheck();
    price = fetchETHPrice(ctx);
    if (price <= 0) {
      log::Println("Could not fetch ETH price, skipping tick");
      return;
    }
    // Once a stop is under way no new trade begins: its writes would outlive the request to stop.
    if (ctx.Done() || stopCh.Raised()) return;
    // Nor while an earlier trade may or may not be stored: a decision on a state that lacks it
    // could trade its level twice.
    if (!resolveUncertainTrade()) {
      maybeReportStatus(ctx, price);
      return;
    }

    const bool traded = executeTrade(engine_.OnPrice(price, Time::Now(), random_));
    showFigures(price);
    if (!traded) {
      maybeReportStatus(ctx, price);
      return;
    }
  }

  // The cooldown holds no lock, so a recalculation or a snapshot can be served meanwhile.
  int64_t cooldown = cfg->PostTradeCooldownSeconds;
  if (cooldown > 0 && stopCh.WaitFor(std::chrono::seconds(cooldown))) return;

  std::lock_guard lock(mu_);
  maybeReportStatus(ctx, price);
}

void GridBot::maybeReportStatus(const Context& /*ctx*/, double currentPrice) {
  int64_t minutes = cfg->StatusReportIntervalMinutes;
  if (minutes > 0 && Time::Now().Sub(LastStatusReport) < std::chrono::minutes(minutes)) return;

  engine::Report report = engine_.Figures(currentPrice, Time::Now());
  const strategy::GridStats& stats = report.Grid;
  const auto& wallet = engine_.state().wallet;
  bool paper = report.Paper.has_value();
  double eth = paper ? wallet->ETHBalance : 0;
  double usdc = paper ? wallet->USDCBalance : 0;

  notify->Send(morva::Sprintf(
      "%sStatus: ETH @ $%.2f | ETH: %.4f ($%.2f) | USDC: %.2f | Grid: %d/%d buys, %d/%d sells | "
      "Checks: %d | Trades: %d",
      cfg->PaperTradingEnabled ? "[PAPER] " : "", currentPrice, eth, eth * currentPrice, usdc,
      stats.FilledBuys, stats.PendingBuys + stats.FilledBuys, stats.FilledSells,
      stats.PendingSells + stats.FilledSells, report.PriceChecks, report.TradesExecuted));

  if (paper) {
    const engine::PaperStats& ps = *report.Paper;
    const char* sign = ps.UnrealizedPnL >= 0 ? "+" : "";
    notify->Send(morva::Sprintf(
        "[PAPER P&L] Initial: $%.2f -> Current: $%.2f | P&L: %s$%.2f (%s%.2f%%) | Gas: %.6f ETH "
        "($%.2f) | Running: %.1fh",
        ps.HodlValueUSD, ps.CurrentValueUSD, sign, ps.UnrealizedPnL, sign, ps.UnrealizedPnLPct,
        ps.TotalGasSpent, ps.GasSpentUSD, ps.RunningTimeHours));
  }
  LastStatusReport = Time::Now();
}

void GridBot::showFigures(double price) {
  metrics_->Show(engine_.state(), engine_.Figures(price, Time::Now()));
}

void GridBot::Shutdown() {
  // Raised even when the loop has not started yet: a loop that starts afterwards then ends after
  // its first tick instead of running on after its service let go of it.
  stopCh.Raise();
  log::Println("[BOT] Shutting down gracefully");
}

// ---- trade execution ----

bool GridBot::executeTrade(const engine::Decision& decision) {
  if (!decision.triggered) return false;
  const engine::Order& order = *decision.triggered;
  log::Printf("Grid level %d triggered: %s ETH at $%.2f\n", order.Level, engine::SideText(order.side),
              order.LevelPrice);
  notify->Send(morva::Sprintf("%sExecuting %s at grid level %d: ~%.6f ETH for ~%.2f USDC (@ $%.2f/ETH)",
                            cfg->PaperTradingEnabled ? "[PAPER] " : "", engine::SideLabel(order.side),
                            order.Level, order.Quantity, order.ExpectedUSDC, order.Price));
  if (decision.refusal) metrics_->TradeRefused(decision.refusal_reason);
  Status st = decision.refusal ? Fail(*decision.refusal) : commitFill(*decision.fill);
  if (!st) {
    log::Printf("Trade execution failed: %s\n", st.error().message());
    return false;
  }
  return true;
}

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

Status GridBot::commitFill(const engine::Fill& fill) {
  MORVA_TRY(engine::State next, engine_.After(fill));

  models::GridState row = stateRow(next);
  if (next.wallet) {
    const engine::Wallet& w = *next.wallet;
    row.PaperETHBalance = w.ETHBalance;
    row.PaperUSDCBalance = w.USDCBalance;
    row.PaperTotalGasSpent = w.TotalGas;
    row.PaperTradesJSON = engine::EncodePaperTrades(w.Trades);
    // The store keeps a starting point it already has, so the P&L after any number of restarts
    // is measured against the very first start.
    row.PaperStartTime = w.StartTime;
    row.PaperInitialETH = w.InitialETH;
    row.PaperInitialUSDC = w.InitialUSDC;
  }

  models::Trade trade;
  trade.Timestamp = fill.At;
  trade.Side = std::string(engine::SideText(fill.order.side));
  trade.Price = fill.order.Price;
  trade.Quantity = fill.order.Quantity;
  trade.USDValue = fill.order.ExpectedUSDC;
  trade.GridLevel = fill.order.Level;
  trade.TxHash = fill.TxHash;
  trade.IsPaperTrade = cfg->PaperTradingEnabled;
  trade.SlippagePercent = fill.Slippage * 100;
  trade.GasCostETH = fill.Gas;

  return storeTrade(UncertainTrade{fill, std::move(next), std::move(row), std::move(trade)});
}

Status GridBot::storeTrade(UncertainTrade pending) {
  // Bound by its own time limit rather than by the process context, so a shutdown that arrives
  // while the trade is being written never cuts it short.
  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  uncertain_.reset();
  if (auto stored = gridRepo->SaveTrade(writeCtx, pending.row, pending.trade); !stored) {
    metrics_->TradeTransactionFailed();
    Error err = Error::Wrap("save trade", stored.error());
    // The COMMIT may have gone through. Deciding again on a state without this trade could
    // trade its level a second time, so the same trade is written again before anything else;
    // the store keeps a trade once however often it is written.
    if (stored.error().Is(repository::kCommitUncertain)) uncertain_ = std::move(pending);
    return Fail(err);
  }
  const engine::Fill& fill = pending.fill;
  engine_.Commit(std::move(pending.next));
  metrics_->Traded(fill.order.side);

  log::Printf("[PAPER] %s executed: %.6f ETH for %.2f USDC (slippage: %.3f%%, gas: %.6f ETH)\n",
              engine::SideLabel(fill.order.side), fill.ETHAmount, fill.USDCAmount,
              fill.Slippage * 100, fill.Gas);
  if (fill.Rearmed) log::Printf("Reset grid level %d for opposite trade\n", *fill.Rearmed);
  return Ok();
}

}  // namespace morva::bot
