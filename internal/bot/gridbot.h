// The live shell around the trading core: restores the core's grid, counters and paper wallet
// from the active grid state, builds a grid around a centre when it has none, and polls the ETH
// price at a fixed period. Each poll records the price, asks the core for its decision, stores a
// trade as one transaction and only then lets the core take it, and sends the notifications and
// the periodic status and P&L reports.
//
// Thread safety: Run (with its ticks and trades) runs on one task. InitializeGrid, Recalculate
// and Snapshot may be called from any other task; they take the engine's state lock, which each
// tick holds from its price check through its trade and again for its status report, so they
// never interleave with either (the post-trade cooldown runs outside the lock). Shutdown and
// IsRunning may be called from anywhere. state() and LastSRRefresh are guarded by that lock while
// Run is active; read them directly only when it is not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/external/coingecko.h"
#include "internal/external/dune.h"
#include "internal/metrics/metrics.h"
#include "internal/notifications/webhook.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/event.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/trade.h"
#include "internal/rules/snapshot.h"
#include "internal/strategy/grid.h"

namespace morva::bot {

// The snapshot the S/R refresh scheduler reads; the type belongs to the rebuild rules.
using rules::BotState;
using rules::BotStateProvider;

// Time allowed for the writes of one trade. They are bound by this rather than by the process
// context, so a shutdown that arrives while a trade is being written never leaves it half done.
inline constexpr std::chrono::seconds kTradeWriteTimeout{30};
// Period used when the configured price check interval is not positive.
inline constexpr int64_t kDefaultPriceCheckIntervalSeconds = 30;

class GridBot {
 public:
  GridBot(std::shared_ptr<const config::Config> cfg,
          std::shared_ptr<repository::PriceRepo> priceRepo,
          std::shared_ptr<repository::TradeRepo> tradeRepo,
          std::shared_ptr<repository::GridStateRepo> gridRepo,
          std::shared_ptr<notifications::Sender> notify,
          std::shared_ptr<metrics::BotMetrics> metrics = nullptr);
  GridBot(const GridBot&) = delete;
  GridBot& operator=(const GridBot&) = delete;

  // Restores the stored state (a failure is only a warning) and, in paper mode, sets up the
  // paper wallet ("paper wallet init: ..." when that fails).
  Status Init(const Context& ctx);
  // Builds a new grid around the stored base price or, without one, the S/R midpoint. `sr` is
  // given by a recalculation; without it the S/R comes from the analytics client or, failing
  // that, from the current price.
  Status InitializeGrid(const Context& ctx, const std::optional<external::SRResult>& sr);
  // A recalculation: drops the base price so the new centre is the midpoint of `sr`, then builds.
  Status Recalculate(const Context& ctx, const external::SRResult& sr);
  // None while the grid is empty.
  std::optional<BotState> Snapshot();

  // Blocks until the loop ends: on the stop signal, on the end of `ctx`, or at once when the
  // first grid cannot be built.
  void Run(const Context& ctx);
  // Raises the stop signal (once; later calls do nothing more). Does not wait.
  void Shutdown();
  bool IsRunning() const { return running.load(); }

  // The core's grid, counters, last price and (in paper mode) wallet.
  const engine::State& state() const { return engine_.state(); }

  Time LastStatusReport;
  std::optional<Time> LastSRRefresh;

 private:
  Status loadState(const Context& ctx);
  void saveState(const Context& ctx);
  double fetchETHPrice(const Context& ctx);
  external::SRResult fetchSR(const Context& ctx);
  // The grid building itself; the caller holds mu_.
  Status initializeGrid(const Context& ctx, const std::optional<external::SRResult>& sr);
  void tick(const Context& ctx);
  void maybeReportStatus(const Context& ctx, double currentPrice);

  // Announces the triggered order and carries out the core's decision; false when no trade
  // was made.
  bool executeTrade(const engine::Decision& decision);
  // Stores the whole trade in one transaction, then lets the core take it.
  Status commitFill(const engine::Fill& fill);
  // A decided trade with what it writes; kept while its COMMIT's outcome is unknown.
  struct UncertainTrade {
    engine::Fill fill;
    engine::State next;
    models::GridState row;
    models::Trade trade;
  };
  // Writes `pending`; lets the core take it when stored, keeps it in uncertain_ when the COMMIT
  // got no answer.
  Status storeTrade(UncertainTrade pending);
  // Writes the uncertain trade again, if there is one; false while its outcome is still
  // unknown. The caller holds mu_.
  bool resolveUncertainTrade();
  models::GridState stateRow(const engine::State& state) const;
  // The wallet and grid gauges at `price`; the caller holds mu_.
  void showFigures(double price);

  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<external::CoinGeckoClient> coingecko;
  std::unique_ptr<external::DuneClient> dune;
  std::shared_ptr<repository::PriceRepo> priceRepo;
  std::shared_ptr<repository::TradeRepo> tradeRepo;
  std::shared_ptr<repository::GridStateRepo> gridRepo;
  std::shared_ptr<notifications::Sender> notify;
  std::shared_ptr<metrics::BotMetrics> metrics_;  // never null
  engine::Engine engine_;
  engine::SeededRandom random_;
  std::optional<UncertainTrade> uncertain_;  // guarded by mu_
  std::atomic<bool> running{false};
  Event stopCh;

  // Guards the core and LastSRRefresh against the other tasks (see above).
  std::mutex mu_;
};

std::shared_ptr<GridBot> NewGridBot(std::shared_ptr<const config::Config> cfg,
                                    std::shared_ptr<repository::PriceRepo> priceRepo,
                                    std::shared_ptr<repository::TradeRepo> tradeRepo,
                                    std::shared_ptr<repository::GridStateRepo> gridRepo,
                                    std::shared_ptr<notifications::Sender> notify,
                                    std::shared_ptr<metrics::BotMetrics> metrics = nullptr);

}  // namespace morva::bot
