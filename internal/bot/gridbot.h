// The trading engine: owns the grid and the counters, restores them from the active grid state,
// builds a grid around a centre when it has none, and polls the ETH price at a fixed period,
// trading the first crossed level on each poll (in paper mode against the paper wallet) and
// sending periodic status and P&L reports.
//
// Thread safety: Run (with its ticks and trades) runs on one task. InitializeGrid, Recalculate
// and Snapshot may be called from any other task; they take the engine's state lock, which each
// tick holds from its price check through its trade and again for its status report, so they
// never interleave with either (the post-trade cooldown runs outside the lock). Shutdown and
// IsRunning may be called from anywhere. The public fields are guarded by that lock while Run is
// active; read them directly only when it is not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/bot/paper_wallet.h"
#include "internal/config/config.h"
#include "internal/external/coingecko.h"
#include "internal/external/dune.h"
#include "internal/notifications/webhook.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/event.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/trade.h"
#include "internal/strategy/grid.h"

namespace morva::bot {

// A copy of the bot's grid and last accepted price, for the S/R refresh scheduler.
struct BotState {
  strategy::Grid Grid;
  double LastETHPrice = 0;
};
using BotStateProvider = std::function<std::optional<BotState>()>;

// Simulated gas charged for every paper trade, in ETH.
inline constexpr double kPaperGasETH = 0.005;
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
          std::shared_ptr<notifications::Sender> notify);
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

  PaperWallet* paperWallet() { return paperWallet_.get(); }

  strategy::Grid Grid;
  double LastETHPrice = 0;
  double BasePrice = 0;
  int64_t TradesExecuted = 0;
  double TotalProfit = 0;
  int64_t PriceChecks = 0;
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

  Status executeTrade(const Context& ctx, strategy::GridLevel& level, double currentPrice);
  Status executeBuy(const Context& ctx, strategy::GridLevel& level, double currentPrice);
  Status executeSell(const Context& ctx, strategy::GridLevel& level, double currentPrice);
  void resetOppositeLevel(const Context& ctx, const strategy::GridLevel& filled);
  // Marks the level filled, counts and saves the trade, records it and re-arms the neighbour.
  void completeTrade(const Context& writeCtx, strategy::GridLevel& level, double currentPrice,
                     const std::string& txHash, double slippage, double gas);

  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<external::CoinGeckoClient> coingecko;
  std::unique_ptr<external::DuneClient> dune;
  std::shared_ptr<repository::PriceRepo> priceRepo;
  std::shared_ptr<repository::TradeRepo> tradeRepo;
  std::shared_ptr<repository::GridStateRepo> gridRepo;
  std::shared_ptr<notifications::Sender> notify;
  std::unique_ptr<PaperWallet> paperWallet_;
  std::atomic<bool> running{false};
  Event stopCh;

  // Guards the public fields and the paper wallet against the other tasks (see above).
  std::mutex mu_;
};

std::shared_ptr<GridBot> NewGridBot(std::shared_ptr<const config::Config> cfg,
                                    std::shared_ptr<repository::PriceRepo> priceRepo,
                                    std::shared_ptr<repository::TradeRepo> tradeRepo,
                                    std::shared_ptr<repository::GridStateRepo> gridRepo,
                                    std::shared_ptr<notifications::Sender> notify);

}  // namespace morva::bot
