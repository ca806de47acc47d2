// The live shell around the trading core: restores the core's grid, counters and paper wallet
// from the active grid state, and polls the ETH price at a fixed period. Each check fetches the
// price outside any lock, hands it to the core as one observation (Engine::Step), stores what
// the step changed (the price row, and with a trade the trade and the new grid state as one
// transaction), commits it to the core, then prints and posts the step's lines. Until a first
// grid exists every check tries to build one; only settings that can never build a grid end
// the loop. A recalculation asked for by the S/R scheduler goes through the same step.
//
// Paper trades priced by the pool: a check whose price crosses a level first asks the pool's
// quoter for that order's quote, outside the lock, and hands it to the core with the price.
//
// Live, with an executor, each check first reconciles the swaps in flight with the chain and
// stores each one's end with its level; a crossed level is then signed as a swap, stored with
// its level marked pending, and sent (live/executor.h).
//
// Thread safety: Run (with its checks and trades) runs on one task. InitializeGrid, Recalculate
// and Snapshot may be called from any other task. In paper mode the engine's state lock is never
// held across a call to an outside service: a check or a rebuild takes it only from its step
// through its writes, so a snapshot never waits on the network (the post-trade cooldown holds no
// lock either). Live, a check holds it across its calls to the node too (each bounded by the
// node client's time limit), so no recalculation can slip between a swap's decision and its
// stored row. Shutdown and IsRunning may be called from anywhere. state() and LastSRRefresh are
// guarded by that lock while Run is active; read them directly only when it is not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/bot/live_status.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/engine/random.h"
#include "internal/external/coingecko.h"
#include "internal/external/dune.h"
#include "internal/live/executor.h"
#include "internal/live/pool_quote.h"
#include "internal/metrics/metrics.h"
#include "internal/notifications/webhook.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/event.h"
#include "internal/platform/heartbeat.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/trade.h"
#include "internal/repository/tradingstop.h"
#include "internal/rules/snapshot.h"
#include "internal/strategy/grid.h"

namespace morva::bot {

// The snapshot the S/R refresh scheduler reads; the type belongs to the rebuild rules.
using rules::BotState;
using rules::BotStateProvider;

// Time allowed for the writes of one trade. They are bound by this rather than by the process
// context, so a shutdown that arrives while a trade is being written never leaves it half done.
inline constexpr std::chrono::seconds kTradeWriteTimeout{30};
// Time allowed for the pool's quote of one paper order (a few calls to the node).
inline constexpr std::chrono::seconds kPoolQuoteTimeout{20};
// Period used when the configured price check interval is not positive.
inline constexpr int64_t kDefaultPriceCheckIntervalSeconds = 30;

// Where the bot's loop is, as /metrics shows it.
using RunState = metrics::BotRunState;

// What a bot is wired to. cmd/server/main.cpp builds these once; each bot of the service uses
// them in turn.
struct BotParts {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<external::CoinGeckoClient> coingecko;
  std::shared_ptr<external::DuneClient> dune;  // none without an analytics key
  std::shared_ptr<repository::PriceRepo> priceRepo;
  std::shared_ptr<repository::TradeRepo> tradeRepo;
  std::shared_ptr<repository::GridStateRepo> gridRepo;
  std::shared_ptr<notifications::Sender> notify;
  std::shared_ptr<metrics::BotMetrics> metrics;  // none: figures nobody reads
  // Each check is a step of work on it, for the watchdog; none: nobody watches.
  std::shared_ptr<Heartbeat> heartbeat;
  // Live trading over a chain: swaps are signed, stored, sent and followed through it. None in
  // paper mode, and in live mode without a node, where every trade is refused.
  std::shared_ptr<live::Executor> executor;
  std::shared_ptr<repository::ChainTxRepo> chainTxs;  // with the executor
  // The limits' stops, kept across restarts; with the executor.
  std::shared_ptr<repository::TradingStopRepo> stops;
  // What each term's executor is made from (cmd/server/main.cpp); none without live trading.
  std::shared_ptr<const live::Chain> liveChain;
  // Paper trades priced by the pool (PAPER_PRICE_FROM_POOL): each check that crosses a level asks
  // it for the order's quote, outside the state lock, and the core trades at it. None: paper
  // trades are simulated.
  std::shared_ptr<const live::PoolQuoter> poolQuoter;
  // Where a live bot shows how close it is to its limits and what is in flight, for the API's
  // health answer; none: nobody reads it.
  std::shared_ptr<LiveStatusBoard> liveStatus;
  // Set the stored grid aside at Init, so the first check builds one from the settings (as on a
  // fresh database) and stores it as the new active grid state. A grid with a swap in flight is
  // kept.
  bool rebuildGrid = false;
};

class GridBot {
 public:
  explicit GridBot(BotParts parts);
  GridBot(const GridBot&) = delete;
  GridBot& operator=(const GridBot&) = delete;

  // Restores the stored state (a failure is only a warning) and, in paper mode, sets up the
  // paper wallet ("paper wallet init: ..." when that fails).
  Status Init(const Context& ctx);
  // Builds a new grid around the stored base price or, without one, the S/R midpoint. `sr` is
  // given by a recalculation; without it the S/R comes from the analytics client or, failing
  // that, from the current price.
  Status InitializeGrid(const Context& ctx, const std::optional<external::SRResult>& sr);
  // A recalculation: the new centre is the midpoint of `sr`, whatever the base price was.
  Status Recalculate(const Context& ctx, const external::SRResult& sr);
  // A recentring without an analysis: the new centre is the current price, with the fallback
  // S/R around it as for a first grid without an analytics key.
  Status Recentre(const Context& ctx);
  // None while the grid is empty.
  std::optional<BotState> Snapshot();

  // Blocks until the loop ends: on the stop signal, on the end of `ctx`, or when the settings
  // cannot build a first grid at all.
  void Run(const Context& ctx);
  // Raises the stop signal (once; later calls do nothing more). Does not wait.
  void Shutdown();
  bool IsRunning() const { return running.load(); }
  // Whether Init found a stored grid or paper wallet to go on from.
  bool StateLoaded() const { return stateLoaded_; }

  // The core's grid, counters, last price and (in paper mode) wallet.
  const engine::State& state() const { return engine_.state(); }

  Time LastStatusReport;
  std::optional<Time> LastSRRefresh;

 private:
  // A fetched price and the one time the check or rebuild takes for it.
  struct Fetched {
    Result<double> price;
    Time at;
  };

  Status loadState(const Context& ctx, engine::State& into);
  // Says when the stored grid was built with other settings than today's, or sets it aside when
  // a rebuild at start was asked for.
  void compareWithSettings(engine::State& restored) const;
  void saveState(const Context& ctx, const engine::State& state);
  Fetched fetchETHPrice(const Context& ctx);
  // The analytics result for a first grid; none: the core falls back to the price.
  std::optional<engine::SRLevels> fetchSR(const Context& ctx);
  // A new grid from a fetched price; holds mu_ only for the step and its writes.
  // `srGiven`: the analysis came with the request and counts as a refresh. `permanent` is told
  // whether a failure can ever go away.
  Status rebuild(const Context& ctx, const Fetched& fetched, engine::Rebuild want, bool srGiven,
                 bool* permanent = nullptr);

  // One check of the loop; false when the loop must end (the first grid can never be built).
  bool tick(const Context& ctx);
  // The first grid from this check's price; false when it could not be built.
  bool buildFirstGrid(const Context& ctx, const Fetched& fetched, bool& permanent);
  // The trade check of one price, stored and committed; true when a trade was made. The caller
  // holds mu_.
  bool check(const Context& ctx, const Fetched& fetched, bool recordPrice,
             std::optional<Result<engine::PoolQuote>> quote = std::nullopt);
  // Pool-priced paper trading: the pool's quote for the order this check's price would place,
  // asked for outside mu_ (taken only to find the order); none when no level is crossed.
  std::optional<Result<engine::PoolQuote>> quotePool(const Context& ctx, const Fetched& fetched);
  void maybeReportStatus(double currentPrice, Time now);

  // Live: the ends of the swaps in flight, each stored with its level, and the chain's balances
  // read into the wallet. False while trading must wait: the chain or the store cannot be read,
  // an end could not be stored, or a swap's row whose write got no answer is still unknown.
  // The caller holds mu_.
  bool reconcileSwaps(const Context& ctx, Time now);
  // Live: an approval's end, stored in the write of the grid state whose wallet counts its gas
  // (which the chain's balances already show), so that gas is counted once and never lost.
  Status storeApprovalEnd(const Context& ctx, const live::SwapEnd& end);
  // Live: what a stored end changes in memory (the level, the gas, the counts and figures).
  void endStored(const live::SwapEnd& end, const std::optional<engine::Change>& change, Time now);
  // Live: signs, stores and sends the swap of a Submitted step; true when it is sent. The
  // caller holds mu_ (across the node's calls: a decision and its writes are one section).
  bool submitSwap(const Context& ctx, const engine::Stepped& step);
  // Live: a buy beyond the router's allowance. Signs, stores and sends the approval up to the
  // cap when the executor says it may (`why` Is(live::kApprovalNeeded)), or says once that the
  // buy waits for the one in flight; the buy's level stays armed either way. The caller holds
  // mu_.
  void awaitApproval(const Context& ctx, const engine::Submitted& sub, const Error& why, Time now);
  // Live: the executor's lines about the approvals (confirmed, reverted) to the chat.
  void tellApprovals();
  bool refreshBalances(const Context& ctx, Time now);
  // Live: false while the limits forbid a new trade (a stop-loss or take-profit reached, failed
  // swaps in a row, or today's trades not countable); sets `tradesToday` from the store. The
  // caller holds mu_.
  bool liveLimits(const Context& ctx, const Fetched& fetched, int64_t& tradesToday);
  // liveLimits at `price`, without the status board; `tradesToday` set once counted.
  bool limitsAllow(const Context& ctx, const Fetched& fetched, double price,
                   std::optional<int64_t>& tradesToday);
  // Live: counts a swap's end towards the failures in a row, pausing trading at the setting's.
  void swapEnded(bool settled);
  // Live, once per bot before its first trade: the stops an earlier run stored. One whose limit
  // is set as it was stops trading again; one whose limit was changed is marked resumed. False
  // while the store cannot be read or written (no trade begins). The caller holds mu_.
  bool restoreStops(const Context& ctx);
  // Live: a limit stopped trading; stored now, or at a later check while the store fails.
  void stopFor(models::TradingStop stop);
  void storeStops(const Context& ctx);
  // Live: the unfinished transactions' gauges from the store.
  void showUnfinished(const Context& ctx, Time now);
  // Live: the next nonce (from the node and the store), the gas spent (from the store), and the
  // transactions in flight with their fees and depth for the status board.
  void showChainFigures(const Context& nodeCtx, const Context& storeCtx);
  // Live: the limits beside the figures they bound, on the status board, at `price`.
  void showLimits(double price, std::optional<int64_t> tradesToday);
  // A swap's transaction left unmined too long: replaced with higher fees and sent, or said to
  // be at the fee cap (once).
  void replaceSwap(const Context& ctx, const models::ChainTx& stuck, Time now);

  // Counts the step's price (taken or why not) and, with `write`, records a taken one.
  void countPrice(const Context& ctx, const engine::Stepped& step, bool write = true);
  // Writes the price row; its failure is printed, never fatal.
  void recordPrice(const Context& ctx, double price, Time at);
  // Stores a step's trade, with `price` (the check's price row, none when it is stored already),
  // in one transaction and commits the step; the step's failure lines and the chat message when
  // it could not be stored. The caller holds mu_.
  bool storeFill(const engine::Stepped& step, std::optional<models::PricePoint> price);
  // A decided trade with what it writes; kept while its COMMIT's outcome is unknown.
  struct UncertainTrade {
    engine::Change change;  // the step that made the trade, previewed
    models::GridState row;
    models::Trade trade;
    std::optional<models::PricePoint> price;  // its check's price row, written with it
    std::vector<engine::Message> onStored;    // printed once it is stored
  };
  // Writes `pending`; lets the core take it when stored, keeps it in uncertain_ when the COMMIT
  // got no answer.
  Status storeTrade(UncertainTrade pending);
  // Writes the uncertain trade again, if there is one; false while its outcome is still
  // unknown. The caller holds mu_.
  bool resolveUncertainTrade();
  // Commits a step whose trade (if any) was not stored, or a stored trade's change.
  void commitUnstored(engine::Stepped step);
  void commitStored(const engine::Change& change);
  // Prints and posts `lines` in order.
  void emit(const std::vector<engine::Message>& lines, bool quietChat = false) const;
  // The wallet and grid gauges at `price`; the caller holds mu_.
  void showFigures(double price, Time now);
  void setRunState(RunState state);

  BotParts parts_;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<metrics::BotMetrics> metrics_;  // never null
  engine::Engine engine_;
  engine::SeededRandom random_;
  std::optional<UncertainTrade> uncertain_;  // guarded by mu_
  // A swap whose row's COMMIT got no answer: it may be stored (and then sent by the next
  // reconciliation), so its level is held until the store says. Guarded by mu_.
  struct UncertainSwap {
    engine::Change change;
    models::ChainTx tx;
  };
  std::optional<UncertainSwap> uncertainSwap_;
  // The end of a transaction whose write (the row's move with the grid state, and the trade)
  // got no answer to its COMMIT: stored or not, the row says at the next check. Stored, it no
  // longer comes back from the reconciliation, so it is applied here, or its level would stay
  // pending for good. Guarded by mu_.
  struct UncertainEnd {
    live::SwapEnd end;
    std::optional<engine::Change> change;  // a swap's, when its level was found
  };
  std::optional<UncertainEnd> uncertainEnd_;
  // The approval the last buy was told to wait for, so the line is printed once. Guarded by mu_.
  std::string awaitedApproval_;
  bool tradingStopped_ = false;  // live: a nonce of the wallet was taken; guarded by mu_
  // Live limits, guarded by mu_: why trading stopped (a stop-loss or take-profit), whether the
  // failures in a row paused it, how many there were, and the levels already said to be refused
  // by a limit.
  std::optional<std::string> limitStop_;
  bool tradingPaused_ = false;
  bool stopsRestored_ = false;
  std::vector<models::TradingStop> unstoredStops_;  // stopped, not yet written
  int64_t failedInRow_ = 0;
  std::set<int> limitRefused_;
  std::optional<double> startPrice_;  // of the live wallet, once known
  // The order whose trade could not be stored at the last attempt: while it keeps failing the
  // chat is not told again.
  std::optional<std::pair<int, engine::Side>> failedOrder_;  // guarded by mu_
  bool firstGridReported_ = false;  // run-loop task only
  bool stateLoaded_ = false;        // set by Init
  // How many of the wallet's trades the active row holds, so a trade writes only its own.
  size_t storedTrades_ = 0;  // guarded by mu_
  std::atomic<bool> running{false};
  Event stopCh;

  // Guards the core, LastSRRefresh and LastStatusReport against the other tasks (see above).
  std::mutex mu_;
};

std::shared_ptr<GridBot> NewGridBot(BotParts parts);

// The trade history row of a fill: the trade's time, side, price, quantity and value, level,
// transaction, slippage in percent and gas.
models::Trade TradeRow(const engine::Fill& fill, bool paper);

}  // namespace morva::bot
