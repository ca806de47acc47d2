// The service's Prometheus metrics: one Registry per process owns every metric family and renders
// them in the text exposition format (version 0.0.4). Each part that counts gets a typed handle
// set of its own (BotMetrics, SchedulerMetrics, and ApiMetrics in api_metrics.h) built over the
// registry, so the names, help texts and label sets live in this module only. Figures other
// parts already keep (the notification queue, the database pool) are read through callbacks
// when the text is rendered, so those parts know nothing of metrics.
//
// Every label value comes from a fixed set (enums here, the API's route patterns), so no client
// can grow the number of series. Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/connection_stats.h"
#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/engine/engine.h"
#include "internal/notifications/webhook.h"
#include "internal/platform/timeutil.h"
#include "internal/rules/rebuild.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace morva::metrics {

// The Content-Type of the text Registry::Text renders.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The lead of this instance: whether it leads, and the epoch it leads under (0 while it stands by).
struct LeaderStats {
  bool leading = false;
  int64_t epoch = 0;
};

class Registry {
 public:
  // `started` becomes morva_process_start_time_seconds.
  explicit Registry(Time started = Time::Now());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Posts sent / failed / dropped and the queue's length, read from `stats` at each rendering.
  void WatchNotifier(std::function<notifications::SenderStats()> stats);
  // Connections in use and idle, read from `stats` at each rendering.
  void WatchPool(std::function<db::Pool::Stats()> stats);
  // The API event loops' open connections, read from `stats` at each rendering.
  void WatchLoopPool(std::function<db::LoopPool::Stats()> stats);
  // The API's connections, read from `stats` at each rendering.
  void WatchApiConnections(std::function<api::ConnectionStats()> stats);
  // morva_leader and morva_leader_epoch, read from `stats` at each rendering.
  void WatchLeader(std::function<LeaderStats()> stats);
  // Runs `update` at the start of each rendering, to bring series that are counted elsewhere
  // (see ApiMetrics) up to date.
  void BeforeRender(std::function<void()> update);

  // Every family in the text exposition format. Reads no database and waits on nothing but the
  // short locks of the families and of the watched parts.
  std::string Text() const;

  prometheus::Registry& families() { return *families_; }

 private:
  struct Watched;
  std::shared_ptr<prometheus::Registry> families_;
  std::unique_ptr<Watched> watched_;
};

enum class PriceRejection { kOutOfRange, kFetchFailed };

// Where the bot's loop is: trading on a grid, waiting for a first grid it can build, or stopped.
enum class BotRunState { kTrading, kWaiting, kStopped };

// What the trading bot counts and shows: price checks and fetches, trades, and the figures of
// its grid and paper wallet after each tick.
class BotMetrics {
 public:
  explicit BotMetrics(Registry& registry);
  // Handles over a registry of their own that nobody renders: for a bot run without metrics.
  static std::shared_ptr<BotMetrics> Unregistered();

  void PriceCheck();
  void PriceFetchTook(std::chrono::duration<double> took);
  void PriceAccepted(double price, Time at);
  void PriceRejected(PriceRejection why);
  void Traded(engine::Side side);
  void TradeRefused(engine::RefusalReason why);
  // Paper trades priced by the pool: their refusals' series (pool_quote, pool_slippage) show
  // from now on. Without it they never show, so a default set-up's figures stay as they were.
  void PoolPricing();
  void TradeTransactionFailed();
  // The first grid, built because none was stored.
  void GridBuiltAtStart();
  // morva_bot_state{state="trading"|"waiting"|"stopped"}: 1 for `state`, 0 for the others.
  void RunState(BotRunState state);
  // morva_live_limit_stopped: 1 once a stop-loss, a take-profit or MAX_FAILED_TRADES_IN_ROW
  // failed swaps have stopped live trading.
  void LimitStop(bool stopped);
  // morva_live_gas_reserve_eth: the ETH live trading keeps for fees (MIN_ETH_FOR_GAS); 0 on paper.
  void GasReserve(double eth);
  // Live, after each reconciliation: morva_live_transactions_unfinished{state} (signed, sent,
  // mined, confirmed) and morva_live_oldest_unfinished_seconds, the age of the oldest of them
  // since its swap's first transaction was signed, a replacement keeping that age (0 with none).
  struct Unfinished {
    int64_t Signed = 0, Sent = 0, Mined = 0, Confirmed = 0;
    double OldestSeconds = 0;
  };
  void UnfinishedTransactions(const Unfinished& u);
  // morva_live_nonce_taken: 1 once a nonce of the wallet was used by a transaction the service
  // did not sign (trading stops).
  void NonceTaken();
  // Live, after each reconciliation: morva_live_next_nonce, the nonce the next transaction is
  // signed with, and morva_live_gas_spent_eth, what every mined transaction in the store paid
  // (so a restart does not reset it).
  void NextNonce(int64_t nonce);
  void GasSpent(double eth);
  // Live, a transaction mined to its end: morva_live_fee_eth observes what it paid (settled or
  // reverted), and a settled one's time from its broadcast to its settling (CHAIN_CONFIRMATIONS
  // deep) goes to morva_live_confirmation_seconds.
  void TransactionEnded(double feeETH, std::optional<double> sentToSettledSeconds);
  // morva_live_transactions_replaced_total: transactions replaced with higher fees after
  // waiting unmined.
  void TransactionReplaced();
  // Wallet, grid and P&L gauges from the core's state and its report at the last price.
  void Show(const engine::State& state, const engine::Report& report);

 private:
  explicit BotMetrics(std::shared_ptr<Registry> owned);
  std::shared_ptr<Registry> owned_;  // only for Unregistered
  prometheus::Counter& checks_;
  prometheus::Counter& accepted_;
  prometheus::Counter& rejectedRange_;
  prometheus::Counter& rejectedFetch_;
  prometheus::Histogram& fetchSeconds_;
  prometheus::Counter& buys_;
  prometheus::Counter& sells_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Counter& txFailed_;
  prometheus::Counter& rebuiltAtStart_;
  prometheus::Gauge& lastPrice_;
  prometheus::Gauge& lastPriceTime_;
  prometheus::Gauge& ethBalance_;
  prometheus::Gauge& usdcBalance_;
  prometheus::Gauge& walletValue_;
  prometheus::Gauge& pnl_;
  prometheus::Gauge& filledBuys_;
  prometheus::Gauge& filledSells_;
  prometheus::Gauge& basePrice_;
  prometheus::Family<prometheus::Gauge>& runState_;
  prometheus::Gauge& limitStopped_;
  prometheus::Gauge& gasReserve_;
  prometheus::Family<prometheus::Gauge>& unfinished_;
  prometheus::Gauge& oldestUnfinished_;
  prometheus::Gauge& nonceTaken_;
  prometheus::Gauge& nextNonce_;
  prometheus::Gauge& gasSpent_;
  prometheus::Histogram& fee_;
  prometheus::Histogram& confirmation_;
  prometheus::Counter& replaced_;
};

// Why the S/R scheduler asked for a new grid: the first reason it found.
using RebuildReason = rules::RebuildReason;

// What the S/R refresh scheduler counts.
class SchedulerMetrics {
 public:
  explicit SchedulerMetrics(Registry& registry);
  static std::shared_ptr<SchedulerMetrics> Unregistered();

  void Refreshed(bool ok);
  void RebuildRequested(RebuildReason why);

 private:
  explicit SchedulerMetrics(std::shared_ptr<Registry> owned);
  std::shared_ptr<Registry> owned_;
  prometheus::Counter& ok_;
  prometheus::Counter& failed_;
  prometheus::Family<prometheus::Counter>& rebuilds_;
};

}  // namespace morva::metrics
