#include "internal/bot/gridbot.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/bot/run_timer.h"
#include "internal/platform/log.h"

namespace morva::bot {
namespace {

constexpr double kMinSanePrice = 100;
constexpr double kMaxSanePrice = 100000;

// Cancels a context when the scope ends.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

// The wallet's record of one simulated trade; the wallet fills in its ID, time and balances.
PaperTrade paperTradeOf(const char* side, const strategy::GridLevel& level, double currentPrice,
                        double ethAmount, double usdcAmount, double slippage, double gas) {
  PaperTrade t;
  t.Side = side;
  t.GridLevel = level.Index;
  t.TriggerPrice = level.Price;
  t.ExecutionPrice = currentPrice;
  t.ETHAmount = ethAmount;
  t.USDCAmount = usdcAmount;
  t.SlippagePct = slippage * 100;
  t.GasCost = gas;
  return t;
}

int clampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

GridBot::GridBot(std::shared_ptr<const config::Config> cfgIn,
                 std::shared_ptr<repository::PriceRepo> priceRepoIn,
                 std::shared_ptr<repository::TradeRepo> tradeRepoIn,
                 std::shared_ptr<repository::GridStateRepo> gridRepoIn,
                 std::shared_ptr<notifications::Sender> notifyIn)
    : cfg(std::move(cfgIn)),
      priceRepo(std::move(priceRepoIn)),
      tradeRepo(std::move(tradeRepoIn)),
      gridRepo(std::move(gridRepoIn)),
      notify(std::move(notifyIn)) {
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
                                    std::shared_ptr<notifications::Sender> notify) {
  return std::make_shared<GridBot>(std::move(cfg), std::move(priceRepo), std::move(tradeRepo),
                                   std::move(gridRepo), std::move(notify));
}

Status GridBot::Init(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto st = loadState(ctx); !st) {
    log::Printf("Warning: failed to load state: %s\n", st.error().message());
  }
  if (cfg->PaperTradingEnabled) {
    auto wallet = NewPaperWallet(gridRepo, cfg->PaperInitialETH, cfg->PaperInitialUSDC);
    if (auto st = wallet->Init(ctx); !st) {
      return Fail(Error::Wrap("paper wallet init", st.error()));
    }
    paperWallet_ = std::move(wallet);
  }
  return Ok();
}

Status GridBot::loadState(const Context& ctx) {
  MORVA_TRY(auto state, gridRepo->GetActive(ctx));
  if (state && !state->GridLevelsJSON.empty() && state->GridLevelsJSON != "null") {
    auto grid = strategy::DecodeGrid(state->GridLevelsJSON);
    if (!grid) return Fail(Error::Wrap("unmarshal grid", grid.error()));
    Grid = std::move(*grid);
    TradesExecuted = state->TradesExecuted;
    TotalProfit = state->TotalProfit;
    if (state->BasePrice) BasePrice = *state->BasePrice;
    LastSRRefresh = state->LastSRRefresh;
    log::Printf("Loaded state from DB: %d grid levels, %d trades\n", Grid.size(), TradesExecuted);
    return Ok();
  }
  log::Println("No existing state found in DB - will initialize fresh");
  return Ok();
}

void GridBot::saveState(const Context& ctx) {
  models::GridState data;
  data.BasePrice = BasePrice;
  data.GridLevelsJSON = strategy::EncodeGrid(Grid);
  data.TradesExecuted = TradesExecuted;
  data.TotalProfit = TotalProfit;
  data.LastSRRefresh = LastSRRefresh;
  if (auto saved = gridRepo->Save(ctx, data); !saved) {
    log::Printf("Failed to save state to DB: %s\n", saved.error().message());
  }
}

double GridBot::fetchETHPrice(const Context& ctx) {
  auto price = coingecko->GetETHPrice(ctx);
  if (!price) {
    log::Printf("Failed to fetch ETH price: %s\n", price.error().message());
    return LastETHPrice;
  }
  if (*price < kMinSanePrice || *price > kMaxSanePrice) {
    log::Printf("ETH price %.2f failed sanity check\n", *price);
    return LastETHPrice;
  }
  LastETHPrice = *price;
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
  BasePrice = 0;
  return initializeGrid(ctx, sr);
}

std::optional<BotState> GridBot::Snapshot() {
  std::lock_guard lock(mu_);
  if (Grid.empty()) return std::nullopt;
  return BotState{Grid, LastETHPrice};
}

Status GridBot::initializeGrid(const Context& ctx, const std::optional<external::SRResult>& given) {
  external::SRResult sr;
  if (given) {
    sr = *given;
    LastSRRefresh = Time::Now();
  } else {
    sr = fetchSR(ctx);
  }

  double center = BasePrice != 0 ? BasePrice : sr.Midpoint;
  BasePrice = center;

  if (fetchETHPrice(ctx) <= 0) return Fail("cannot initialize grid: invalid ETH price");

  notify->Send(fmt::sprintf(
      "S/R Analysis (%s, %dd): Support $%.2f | Resistance $%.2f | Midpoint $%.2f", sr.Method,
      sr.LookbackDays, sr.Support, sr.Resistance, sr.Midpoint));

  strategy::GridParams params;
  params.CenterPrice = center;
  params.LevelCount = clampToInt(cfg->GridLevels);
  params.SpacingPercent = cfg->GridSpacingPercent;
  params.AmountPerGrid = cfg->AmountPerGrid;
  auto levels = strategy::CalculateGridLevels(params);
  if (!levels) return Fail(Error::Wrap("calculate grid", levels.error()));

  Grid = std::move(*levels);
  saveState(ctx);

  notify->Send(fmt::sprintf("Grid initialized: %d levels from $%.2f to $%.2f, center at $%.2f",
                            Grid.size(), Grid.front().Price, Grid.back().Price, center));
  return Ok();
}

void GridBot::Run(const Context& ctx) {
  running.store(true);
  notify->Send(fmt::sprintf("Starting ETH grid trader with %d levels, %.1f%% spacing",
                            cfg->GridLevels, cfg->GridSpacingPercent));
  {
    std::lock_guard lock(mu_);
    if (Grid.empty()) {
      if (auto st = initializeGrid(ctx, std::nullopt); !st) {
        log::Printf("Failed to initialize grid: %s\n", st.error().message());
        running.store(false);
        return;
      }
    }
    log::Printf("\n%s\n\n", strategy::FormatGridDisplay(Grid, BasePrice, cfg->AmountPerGrid));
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
    ++PriceChecks;
    price = fetchETHPrice(ctx);
    if (price <= 0) {
      log::Println("Could not fetch ETH price, skipping tick");
      return;
    }
    // Once a stop is under way no new trade begins: its writes would outlive the request to stop.
    if (ctx.Done() || stopCh.Raised()) return;

    bool traded = false;
    if (strategy::GridLevel* level = strategy::FindTriggeredLevel(price, Grid)) {
      log::Printf("Grid level %d triggered: %s ETH at $%.2f\n", level->Index, level->Side,
                  level->Price);
      if (auto st = executeTrade(ctx, *level, price); !st) {
        log::Printf("Trade execution failed: %s\n", st.error().message());
      } else {
        traded = true;
      }
    }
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

  strategy::GridStats stats = strategy::GetGridStats(Grid);
  bool paper = cfg->PaperTradingEnabled && paperWallet_ != nullptr;
  double eth = paper ? paperWallet_->ETHBalance : 0;
  double usdc = paper ? paperWallet_->USDCBalance : 0;

  notify->Send(fmt::sprintf(
      "%sStatus: ETH @ $%.2f | ETH: %.4f ($%.2f) | USDC: %.2f | Grid: %d/%d buys, %d/%d sells | "
      "Checks: %d | Trades: %d",
      cfg->PaperTradingEnabled ? "[PAPER] " : "", currentPrice, eth, eth * currentPrice, usdc,
      stats.FilledBuys, stats.PendingBuys + stats.FilledBuys, stats.FilledSells,
      stats.PendingSells + stats.FilledSells, PriceChecks, TradesExecuted));

  if (paper) {
    PaperStats ps = paperWallet_->Stats(currentPrice);
    const char* sign = ps.UnrealizedPnL >= 0 ? "+" : "";
    notify->Send(fmt::sprintf(
        "[PAPER P&L] Initial: $%.2f -> Current: $%.2f | P&L: %s$%.2f (%s%.2f%%) | Gas: %.6f ETH "
        "($%.2f) | Running: %.1fh",
        ps.InitialValueUSD, ps.CurrentValueUSD, sign, ps.UnrealizedPnL, sign, ps.UnrealizedPnLPct,
        ps.TotalGasSpent, ps.GasSpentUSD, ps.RunningTimeHours));
  }
  LastStatusReport = Time::Now();
}

void GridBot::Shutdown() {
  // Raised even when the loop has not started yet: a loop that starts afterwards then ends after
  // its first tick instead of running on after its service let go of it.
  stopCh.Raise();
  log::Println("[BOT] Shutting down gracefully");
}

// ---- trade execution ----

Status GridBot::executeTrade(const Context& ctx, strategy::GridLevel& level, double currentPrice) {
  if (level.Side == "buy") return executeBuy(ctx, level, currentPrice);
  return executeSell(ctx, level, currentPrice);
}

Status GridBot::executeBuy(const Context& /*ctx*/, strategy::GridLevel& level,
                           double currentPrice) {
  double ethAmount = level.Quantity;
  double expectedUSDC = ethAmount * currentPrice;
  bool paper = cfg->PaperTradingEnabled;
  notify->Send(fmt::sprintf("%sExecuting BUY at grid level %d: ~%.6f ETH for ~%.2f USDC (@ $%.2f/ETH)",
                            paper ? "[PAPER] " : "", level.Index, ethAmount, expectedUSDC,
                            currentPrice));
  if (!paper) return Fail("live trading not yet implemented (Phase 9)");
  if (paperWallet_ == nullptr) return Fail("paper wallet not initialized");

  double slippage = randomSlippage(cfg->PaperSlippagePercent);
  double gas = kPaperGasETH;
  double ethReceived = ethAmount * (1 - slippage);

  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  MORVA_RETURN_IF_ERROR(paperWallet_->ExecuteBuy(writeCtx, expectedUSDC, ethReceived));
  paperWallet_->DeductGas(writeCtx, gas);
  paperWallet_->RecordTrade(
      writeCtx, paperTradeOf("buy", level, currentPrice, ethReceived, expectedUSDC, slippage, gas));

  std::string txHash =
      fmt::sprintf("0xPAPER_BUY_%x", static_cast<uint64_t>(Time::Now().UnixNanos()));
  log::Printf("[PAPER] BUY executed: %.6f ETH for %.2f USDC (slippage: %.3f%%, gas: %.6f ETH)\n",
              ethReceived, expectedUSDC, slippage * 100, gas);
  completeTrade(writeCtx, level, currentPrice, txHash, slippage, gas);
  return Ok();
}

Status GridBot::executeSell(const Context& /*ctx*/, strategy::GridLevel& level,
                            double currentPrice) {
  double ethAmount = level.Quantity;
  double expectedUSDC = ethAmount * currentPrice;
  bool paper = cfg->PaperTradingEnabled;
  notify->Send(fmt::sprintf(
      "%sExecuting SELL at grid level %d: ~%.6f ETH for ~%.2f USDC (@ $%.2f/ETH)",
      paper ? "[PAPER] " : "", level.Index, ethAmount, expectedUSDC, currentPrice));
  if (!paper) return Fail("live trading not yet implemented (Phase 9)");
  if (paperWallet_ == nullptr) return Fail("paper wallet not initialized");

  double slippage = randomSlippage(cfg->PaperSlippagePercent);
  double gas = kPaperGasETH;
  // The gas comes out of the ETH balance too, so the sale must leave room for it.
  if (paperWallet_->ETHBalance < ethAmount + gas) {
    return Fail(Errorf("insufficient ETH: have %.6f, need %.6f", paperWallet_->ETHBalance,
                       ethAmount + gas));
  }
  double usdcReceived = expectedUSDC * (1 - slippage);

  auto [writeCtx, cancel] = Context::WithTimeout(Context::Background(), kTradeWriteTimeout);
  CancelOnExit guard{cancel};
  MORVA_RETURN_IF_ERROR(paperWallet_->ExecuteSell(writeCtx, ethAmount, usdcReceived));
  paperWallet_->DeductGas(writeCtx, gas);
  paperWallet_->RecordTrade(
      writeCtx, paperTradeOf("sell", level, currentPrice, ethAmount, usdcReceived, slippage, gas));

  std::string txHash =
      fmt::sprintf("0xPAPER_SELL_%x", static_cast<uint64_t>(Time::Now().UnixNanos()));
  log::Printf("[PAPER] SELL executed: %.6f ETH for %.2f USDC (slippage: %.3f%%, gas: %.6f ETH)\n",
              ethAmount, usdcReceived, slippage * 100, gas);
  completeTrade(writeCtx, level, currentPrice, txHash, slippage, gas);
  return Ok();
}

void GridBot::completeTrade(const Context& writeCtx, strategy::GridLevel& level,
                            double currentPrice, const std::string& txHash, double slippage,
                            double gas) {
  Time filledAt = Time::Now();
  level.Filled = true;
  level.FilledAt = filledAt;
  level.TxHash = txHash;
  ++TradesExecuted;
  saveState(writeCtx);

  models::Trade row;
  row.Timestamp = filledAt;
  row.Side = level.Side == "buy" ? "buy" : "sell";
  row.Price = currentPrice;
  row.Quantity = level.Quantity;
  row.USDValue = level.Quantity * currentPrice;
  row.GridLevel = level.Index;
  row.TxHash = txHash;
  row.IsPaperTrade = cfg->PaperTradingEnabled;
  row.SlippagePercent = slippage * 100;
  row.GasCostETH = gas;
  // The trade already stands in the wallet and the grid; the history row is best effort.
  (void)tradeRepo->Record(writeCtx, row);

  resetOppositeLevel(writeCtx, level);
}

void GridBot::resetOppositeLevel(const Context& ctx, const strategy::GridLevel& filled) {
  auto idx = strategy::GetOppositeLevelIndex(filled, Grid.size());
  if (!idx) return;
  strategy::GridLevel& opposite = Grid[static_cast<size_t>(*idx)];
  if (!opposite.Filled) return;
  opposite.Filled = false;
  opposite.FilledAt.reset();
  opposite.TxHash.reset();
  saveState(ctx);
  log::Printf("Reset grid level %d for opposite trade\n", *idx);
}

}  // namespace morva::bot
