/*
 * Collects the service's figures as Prometheus series and renders them as one text page. Figures
 * arrive two ways: BotMetrics and SchedulerMetrics write events straight into counters, gauges and
 * histograms that live in the Registry's families, while figures kept elsewhere are read through
 * the callbacks in Registry::Watched at rendering time. Registry::Text runs the BeforeRender
 * updates, collects the families, appends the watched figures and serializes the lot. The metrics
 * classes hold references into the registry's families, so the registry has to outlive them; the
 * Unregistered variants own theirs for that reason.
 */
#include "internal/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <sstream>
#include <utility>

namespace morva::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Loopback fetches take a millisecond, a slow outside service seconds; the client gives up at 10.
const Histogram::BucketBoundaries kFetchBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10};

// A swap's fee in ETH: from a test chain's fraction of a cent to mainnet's worst days.
const Histogram::BucketBoundaries kFeeBuckets = {0.00001, 0.00003, 0.0001, 0.0003, 0.001,
                                                 0.003,   0.01,    0.03,   0.1};
// A block is about 12 s on mainnet; a swap several blocks deep, or one stuck behind low fees.
const Histogram::BucketBoundaries kConfirmationBuckets = {1,  2,   5,   10,  15,  30,
                                                          60, 120, 300, 600, 1800};

// Registering a name a second time with the same type and constant labels returns the family
// already there, with the help text it was first given. The helpers below lean on this: they can
// be called once per series and still end up in one family. A name already used for another metric
// type makes Register throw.
Family<Counter>& counterFamily(prometheus::Registry& r, const std::string& name,
                               const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

Family<Gauge>& gaugeFamily(prometheus::Registry& r, const std::string& name,
                           const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

// Add({}) gives the family's one series without labels. The reference stays valid for as long as
// the registry keeps the family, which is what lets the metrics classes hold on to it.
Gauge& gauge(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return gaugeFamily(r, name, help).Add({});
}

Counter& counter(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return counterFamily(r, name, help).Add({});
}

// Name and help stand here once because the BotMetrics constructor asks for this family twice, for
// "out_of_range" and for "fetch_failed"; both calls must give the same name to land in one family.
Family<Counter>& priceRejections(prometheus::Registry& r) {
  return counterFamily(r, "morva_prices_rejected_total",
                       "Prices not taken: the fetch failed or the price was outside the sane range");
}

Family<Counter>& trades(prometheus::Registry& r) {
  return counterFamily(r, "morva_trades_total", "Trades stored, by side");
}

// Shared by two classes: BotMetrics counts the "startup" reason in it and SchedulerMetrics the
// reasons of rebuildLabel. On one registry both get the same family, so a sum over the reasons
// covers the grids of both.
Family<Counter>& rebuilds(prometheus::Registry& r) {
  return counterFamily(r, "morva_grid_rebuilds_total",
                       "Grids built: the first one at start, or asked for by the S/R refresh with "
                       "its first reason");
}

Family<Counter>& refreshes(prometheus::Registry& r) {
  return counterFamily(r, "morva_sr_refreshes_total", "S/R refreshes, by result");
}

// The label is part of a series' identity, so changing a string here ends one series and starts
// another. The code that creates the series at zero and the code that counts both go through this
// function, which keeps them on the same series. The switch has no default, so a compiler that
// warns about unhandled enumerators points at a reason added without a label.
std::string_view refusalLabel(engine::RefusalReason why) {
  switch (why) {
    case engine::RefusalReason::kLiveTrading: return "live_trading";
    case engine::RefusalReason::kNoWallet: return "no_wallet";
    case engine::RefusalReason::kInsufficientUSDC: return "insufficient_usdc";
    case engine::RefusalReason::kInsufficientETH: return "insufficient_eth";
    case engine::RefusalReason::kDailyTradeLimit: return "daily_trade_limit";
    case engine::RefusalReason::kPositionLimit: return "position_limit";
    case engine::RefusalReason::kGasReserve: return "gas_reserve";
    case engine::RefusalReason::kPoolQuote: return "pool_quote";
    case engine::RefusalReason::kPoolSlippage: return "pool_slippage";
  }
  // Reached only by a value that matches none of the cases; a string must be returned even then.
  return "unknown";
}

// The "startup" reason has no case here because no RebuildReason stands for it; BotMetrics creates
// and counts that series by itself.
std::string_view rebuildLabel(RebuildReason why) {
  switch (why) {
    case RebuildReason::kSRChanged: return "sr_changed";
    case RebuildReason::kPriceOutsideGrid: return "price_outside_grid";
    case RebuildReason::kBuysFilled: return "buys_filled";
    case RebuildReason::kSellsFilled: return "sells_filled";
  }
  return "unknown";
}

// Starts a MetricFamily, the plain snapshot type that Collect also returns, not a registered
// Family<T>. The watched figures need it because they are totals kept elsewhere: a
// prometheus::Counter can be incremented but not set to a total, while a snapshot simply carries
// the value read.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Adds one sample to a family whose type is already set, since the type decides which field is
// filled and the serializer reads that same field. Everything but Counter goes into the gauge
// field, so only Counter and Gauge families belong here. An empty label name gives a sample
// without labels. Values are doubles, so whole numbers are exact up to 2^53.
void sample(MetricFamily& f, std::string_view label, std::string_view value, double v) {
  prometheus::ClientMetric m;
  if (!label.empty()) m.label.push_back({std::string(label), std::string(value)});
  if (f.type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
}

}  // namespace

// The callbacks behind the figures read at rendering time.
struct Registry::Watched {
  // Protects the callbacks themselves, not the figures they return. It is held just long enough to
  // store or copy them and is released before one is run. Mutable because Append is const and
  // still has to lock.
  mutable std::mutex mu;
  std::function<notifications::SenderStats()> notifier;  // guarded by mu
  std::function<db::Pool::Stats()> pool;                 // guarded by mu
  std::function<db::LoopPool::Stats()> loops;            // guarded by mu
  std::function<api::ConnectionStats()> connections;       // guarded by mu
  std::function<LeaderStats()> leader;                   // guarded by mu
  std::vector<std::function<void()>> before_render;      // guarded by mu

  // Reads each watched source once and appends its families to `out`. A source without a callback
  // adds no family at all, so a missing series means "not watched here", while a zero is a real
  // reading.
  void Append(std::vector<MetricFamily>& out) const {
    std::function<notifications::SenderStats()> readNotifier;
    std::function<db::Pool::Stats()> readPool;
    std::function<db::LoopPool::Stats()> readLoops;
    std::function<api::ConnectionStats()> readConnections;
    std::function<LeaderStats()> readLeader;
    {
      // The callbacks are copied under the lock and run after it is released. A slow one then does
      // not hold up the Watch setters, and one that calls back into the registry does not deadlock
      // on this non-recursive mutex. The price is that a callback replaced meanwhile may still run
      // once more, so what it refers to must outlive a rendering in progress.
      std::lock_guard lock(mu);
      readNotifier = notifier;
      readPool = pool;
      readLoops = loops;
      readConnections = connections;
      readLeader = leader;
    }
    if (readLeader) {
      LeaderStats s = readLeader();
      MetricFamily leading = family("morva_leader",
                                    "1 while this instance leads (trades and writes), 0 while it "
                                    "stands by",
                                    MetricType::Gauge);
      sample(leading, "", "", s.leading ? 1 : 0);
      out.push_back(std::move(leading));
      MetricFamily epoch = family("morva_leader_epoch",
                                  "The epoch this instance leads under, raised by every takeover; "
                                  "0 while it stands by",
                                  MetricType::Gauge);
      sample(epoch, "", "", static_cast<double>(s.epoch));
      out.push_back(std::move(epoch));
    }
    if (readNotifier) {
      notifications::SenderStats s = readNotifier();
      // The outcomes are samples of one family, so they share one name and one help text and can
      // be summed over the label. The sender's own totals are passed on as they are; nothing is
      // accumulated here.
      MetricFamily posts = family("morva_webhook_posts_total",
                                  "Chat webhook posts, by outcome: sent, failed (given up) or "
                                  "dropped from a full queue",
                                  MetricType::Counter);
      sample(posts, "outcome", "sent", static_cast<double>(s.sent));
      sample(posts, "outcome", "failed", static_cast<double>(s.failed));
      sample(posts, "outcome", "dropped", static_cast<double>(s.dropped));
      out.push_back(std::move(posts));
      MetricFamily queued = family("morva_notification_queue_length",
                                   "Chat posts waiting to be sent, the one in progress not included",
                                   MetricType::Gauge);
      sample(queued, "", "", static_cast<double>(s.queued));
      out.push_back(std::move(queued));
    }
    if (readPool) {
      db::Pool::Stats s = readPool();
      MetricFamily conns = family("morva_db_pool_connections",
                                  "Database pool connections, by state: in use or idle",
                                  MetricType::Gauge);
      sample(conns, "state", "in_use", s.in_use);
      sample(conns, "state", "idle", s.idle);
      out.push_back(std::move(conns));
    }
    if (readLoops) {
      MetricFamily conns = family("morva_db_loop_connections",
                                  "Database connections of the API's event loops that are open",
                                  MetricType::Gauge);
      sample(conns, "", "", readLoops().connected);
      out.push_back(std::move(conns));
    }
    if (readConnections) {
      api::ConnectionStats s = readConnections();
      // Shortcut for a family with a single unlabelled sample. It holds `out` by reference, which
      // is fine because it is used only within this block.
      auto one = [&out](std::string name, std::string help, MetricType type, double v) {
        MetricFamily f = family(std::move(name), std::move(help), type);
        sample(f, "", "", v);
        out.push_back(std::move(f));
      };
      one("morva_http_connections_open", "REST API connections open now", MetricType::Gauge,
          s.open);
      one("morva_http_connections_max",
          "REST API connections allowed at once: the setting, lowered to leave room below the "
          "open-file limit",
          MetricType::Gauge, s.max);
      one("morva_http_connections_rejected_total",
          "REST API connections closed at once because the connection cap was reached",
          MetricType::Counter, static_cast<double>(s.rejected));
      one("morva_http_connections_client_rejected_total",
          "REST API connections closed at once because their client address held as many as "
          "it may",
          MetricType::Counter, static_cast<double>(s.client_rejected));
      // Built by hand instead of through `one`, because the two reasons must be samples of the
      // same family: a second family of the same name would repeat its header in the text.
      MetricFamily ended = family("morva_http_connections_ended_total",
                                  "REST API connections closed after an answer or while idle "
                                  "because of their age or of their number of requests",
                                  MetricType::Counter);
      sample(ended, "reason", "age", static_cast<double>(s.ended_by_age));
      sample(ended, "reason", "requests", static_cast<double>(s.ended_by_requests));
      out.push_back(std::move(ended));
    }
  }
};

Registry::Registry(Time started)
    : families_(std::make_shared<prometheus::Registry>()), watched_(std::make_unique<Watched>()) {
  // Set once here and not touched again. The clock value is in nanoseconds and the series in
  // seconds: 1500000000000000000 ns becomes 1500000000 s.
  gauge(*families_, "morva_process_start_time_seconds",
        "Start time of the process since the Unix epoch, in seconds")
      .Set(static_cast<double>(started.UnixNanos()) / 1e9);
}

Registry::~Registry() = default;

// Like the other Watch setters, this replaces the callback given before, so there is one source of
// each kind. The callback runs on the thread that renders, and an empty function takes the
// families off the page again.
void Registry::WatchNotifier(std::function<notifications::SenderStats()> stats) {
  std::lock_guard lock(watched_->mu);
  watched_->notifier = std::move(stats);
}

void Registry::WatchPool(std::function<db::Pool::Stats()> stats) {
  std::lock_guard lock(watched_->mu);
  watched_->pool = std::move(stats);
}

void Registry::WatchLoopPool(std::function<db::LoopPool::Stats()> stats) {
  std::lock_guard lock(watched_->mu);
  watched_->loops = std::move(stats);
}

void Registry::WatchApiConnections(std::function<api::ConnectionStats()> stats) {
  std::lock_guard lock(watched_->mu);
  watched_->connections = std::move(stats);
}

void Registry::WatchLeader(std::function<LeaderStats()> stats) {
  std::lock_guard lock(watched_->mu);
  watched_->leader = std::move(stats);
}

// Unlike the Watch setters this adds to a list, and nothing takes an entry out again. An update
// can therefore run for as long as the registry lives, and what it captures must live as long;
// ApiMetrics passes a lambda that shares ownership of its tallies for this.
void Registry::BeforeRender(std::function<void()> update) {
  std::lock_guard lock(watched_->mu);
  watched_->before_render.push_back(std::move(update));
}

// Renders the page from scratch on each call. Calls on several threads may overlap, because no
// lock is held over the whole rendering, so the updates and callbacks must bear being run
// concurrently; the tallies of ApiMetrics take their own mutex for that.
std::string Registry::Text() const {
  std::vector<std::function<void()>> updates;
  {
    std::lock_guard lock(watched_->mu);
    // Copied so that the updates run without the lock, as in Append.
    updates = watched_->before_render;
  }
  // Has to come before Collect, which takes a snapshot: counts moved into the families after it
  // would show up only in the next rendering. The updates run in the order they were added.
  for (const auto& update : updates) update();
  std::vector<MetricFamily> all = families_->Collect();
  // The watched families are not in the prometheus registry, so nothing checks their names against
  // the registered ones. A name used in both places would appear twice in the text.
  watched_->Append(all);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, all);
  // Calling str() on an rvalue stream lets the string take over the stream's buffer instead of
  // copying the page.
  return std::move(out).str();
}

// ---- bot ----

BotMetrics::BotMetrics(Registry& registry)
    : checks_(counter(registry.families(), "morva_price_checks_total",
                      "Price checks of the trading loop, as its status line counts them")),
      accepted_(counter(registry.families(), "morva_prices_accepted_total",
                        "Prices fetched and taken as the last price")),
      rejectedRange_(priceRejections(registry.families()).Add({{"reason", "out_of_range"}})),
      rejectedFetch_(priceRejections(registry.families()).Add({{"reason", "fetch_failed"}})),
      fetchSeconds_(prometheus::BuildHistogram()
                        .Name("morva_price_fetch_duration_seconds")
                        .Help("Time taken by one spot-price fetch, failed ones included")
                        .Register(registry.families())
                        .Add({}, kFetchBuckets)),
      buys_(trades(registry.families()).Add({{"side", "buy"}})),
      sells_(trades(registry.families()).Add({{"side", "sell"}})),
      refused_(counterFamily(registry.families(), "morva_trades_refused_total",
                             "Triggered orders not traded, by reason")),
      txFailed_(counter(registry.families(), "morva_trade_transactions_failed_total",
                        "Trades whose database transaction failed, so the core did not take them")),
      rebuiltAtStart_(rebuilds(registry.families()).Add({{"reason", "startup"}})),
      lastPrice_(gauge(registry.families(), "morva_last_price_usd",
                       "The last accepted ETH price, in USD")),
      lastPriceTime_(gauge(registry.families(), "morva_last_price_timestamp_seconds",
                           "When the last price was accepted, since the Unix epoch, in seconds")),
      ethBalance_(gauge(registry.families(), "morva_paper_balance_eth",
                        "ETH balance of the paper wallet")),
      usdcBalance_(gauge(registry.families(), "morva_paper_balance_usdc",
                         "USDC balance of the paper wallet")),
      walletValue_(gauge(registry.families(), "morva_wallet_value_usd",
                         "Paper wallet value at the last price, in USD")),
      pnl_(gauge(registry.families(), "morva_wallet_pnl_usd",
                 "Paper wallet value minus its value at the first start (both at the last price), "
                 "in USD")),
      filledBuys_(gaugeFamily(registry.families(), "morva_grid_filled_levels",
                              "Grid levels filled, by side")
                      .Add({{"side", "buy"}})),
      filledSells_(gaugeFamily(registry.families(), "morva_grid_filled_levels",
                               "Grid levels filled, by side")
                       .Add({{"side", "sell"}})),
      basePrice_(gauge(registry.families(), "morva_grid_base_price_usd",
                       "Centre price of the grid, in USD")),
      runState_(gaugeFamily(registry.families(), "morva_bot_state",
                            "Where the trading loop is: 1 for its state, 0 for the others")),
      limitStopped_(gauge(registry.families(), "morva_live_limit_stopped",
                          "1 when a stop-loss, a take-profit or failed swaps in a row have stopped live trading")),
      gasReserve_(gauge(registry.families(), "morva_live_gas_reserve_eth",
                        "ETH live trading keeps in the wallet for fees; 0 on paper")),
      unfinished_(gaugeFamily(registry.families(), "morva_live_transactions_unfinished",
                              "Signed transactions not at an end yet, by state")),
      oldestUnfinished_(gauge(registry.families(), "morva_live_oldest_unfinished_seconds",
                              "Age of the oldest unfinished signed transaction since signing")),
      nonceTaken_(gauge(registry.families(), "morva_live_nonce_taken",
                        "1 once a transaction the service did not sign used a nonce of the wallet")),
      nextNonce_(gauge(registry.families(), "morva_live_next_nonce",
                       "The nonce the next signed transaction takes")),
      gasSpent_(gauge(registry.families(), "morva_live_gas_spent_eth",
                      "ETH paid for gas by every mined transaction stored, reverted ones included")),
      fee_(prometheus::BuildHistogram()
               .Name("morva_live_fee_eth")
               .Help("Fee paid by each transaction mined to its end (settled or reverted), in ETH")
               .Register(registry.families())
               .Add({}, kFeeBuckets)),
      confirmation_(prometheus::BuildHistogram()
                        .Name("morva_live_confirmation_seconds")
                        .Help("Time from a swap's broadcast to its settling, CHAIN_CONFIRMATIONS "
                              "blocks deep")
                        .Register(registry.families())
                        .Add({}, kConfirmationBuckets)),
      replaced_(counter(registry.families(), "morva_live_transactions_replaced_total",
                        "Transactions replaced with higher fees after waiting unmined")) {
  // Creates the three state series, so the page shows "stopped" at 1 from the start, before the
  // loop has reported anything.
  RunState(BotRunState::kStopped);
  // Every reason shows from the start, so a rate over them never starts from a missing series.
  for (auto why : {engine::RefusalReason::kLiveTrading, engine::RefusalReason::kNoWallet,
                   engine::RefusalReason::kInsufficientUSDC, engine::RefusalReason::kInsufficientETH,
                   engine::RefusalReason::kDailyTradeLimit, engine::RefusalReason::kPositionLimit,
                   engine::RefusalReason::kGasReserve}) {
    refused_.Add({{"reason", std::string(refusalLabel(why))}});
  }
}

// The delegated constructor registers everything in *owned first, while the parameter still keeps
// it alive; the pointer is then stored, because the references just bound point into that
// registry.
BotMetrics::BotMetrics(std::shared_ptr<Registry> owned) : BotMetrics(*owned) {
  owned_ = std::move(owned);
}

// Gives an instance with a private registry that is not handed to the caller, so code that needs a
// BotMetrics can run without a page to render. Its methods work just as they do on a shared
// registry.
std::shared_ptr<BotMetrics> BotMetrics::Unregistered() {
  return std::shared_ptr<BotMetrics>(new BotMetrics(std::make_shared<Registry>()));
}

// Sets every state's series on each call, 1 for the current one and 0 for the rest, so the
// previous state does not stay at 1. A new BotRunState needs a row here; without it all three
// would read 0 while it is in force.
void BotMetrics::RunState(BotRunState state) {
  const std::pair<BotRunState, const char*> states[] = {
      {BotRunState::kTrading, "trading"},
      {BotRunState::kWaiting, "waiting"},
      {BotRunState::kStopped, "stopped"}};
  for (const auto& [s, label] : states) runState_.Add({{"state", label}}).Set(s == state ? 1 : 0);
}

void BotMetrics::PriceCheck() { checks_.Increment(); }

// A duration<double> without a ratio counts seconds, the unit of kFetchBuckets. A fetch of 30 ms
// is observed as 0.03 and falls into the bucket up to 0.05; one above 10 s is counted only in the
// +Inf bucket.
void BotMetrics::PriceFetchTook(std::chrono::duration<double> took) {
  fetchSeconds_.Observe(took.count());
}

// Price and time are set together and only here. Rejected prices leave both alone, so the current
// time minus the timestamp tells how old the shown price is.
void BotMetrics::PriceAccepted(double price, Time at) {
  accepted_.Increment();
  lastPrice_.Set(price);
  lastPriceTime_.Set(static_cast<double>(at.UnixNanos()) / 1e9);
}

// Every reason other than kOutOfRange is counted as "fetch_failed", so a new kind of rejection
// needs its own series and its own branch.
void BotMetrics::PriceRejected(PriceRejection why) {
  (why == PriceRejection::kOutOfRange ? rejectedRange_ : rejectedFetch_).Increment();
}

void BotMetrics::Traded(engine::Side side) {
  (side == engine::Side::kBuy ? buys_ : sells_).Increment();
}

// Creates the two pool reasons at zero. The constructor leaves them out, so they show up only
// where this has been called. Calling it again is harmless: Add returns the existing series with
// its count kept.
void BotMetrics::PoolPricing() {
  for (auto why : {engine::RefusalReason::kPoolQuote, engine::RefusalReason::kPoolSlippage}) {
    refused_.Add({{"reason", std::string(refusalLabel(why))}});
  }
}

void BotMetrics::TradeRefused(engine::RefusalReason why) {
  // Add returns a series made beforehand (the constructor, PoolPricing): none appears here.
  refused_.Add({{"reason", std::string(refusalLabel(why))}}).Increment();
}

void BotMetrics::LimitStop(bool stopped) { limitStopped_.Set(stopped ? 1 : 0); }

void BotMetrics::GasReserve(double eth) { gasReserve_.Set(eth); }

// Takes the full count of each state, not a change. States with nothing in them are set as well,
// so one that has emptied goes back to 0 instead of keeping its last figure.
void BotMetrics::UnfinishedTransactions(const Unfinished& u) {
  const std::pair<const char*, int64_t> states[] = {
      {"signed", u.Signed}, {"sent", u.Sent}, {"mined", u.Mined}, {"confirmed", u.Confirmed}};
  for (const auto& [state, n] : states) {
    unfinished_.Add({{"state", state}}).Set(static_cast<double>(n));
  }
  oldestUnfinished_.Set(u.OldestSeconds);
}

// One-way: nothing in this class sets the gauge back to 0, so it stays at 1 for as long as the
// registry lives. LimitStop, by contrast, can clear its gauge.
void BotMetrics::NonceTaken() { nonceTaken_.Set(1); }

void BotMetrics::NextNonce(int64_t nonce) { nextNonce_.Set(static_cast<double>(nonce)); }

// Overwrites the gauge, so the caller passes the running total and not the cost of one
// transaction.
void BotMetrics::GasSpent(double eth) { gasSpent_.Set(eth); }

// The fee is observed on each call, the time only when there is one, so the two histograms can
// have different counts. After calls with (0.002, 45) and (0.001, no time) the fee histogram holds
// two observations and the confirmation histogram one, in its bucket up to 60 s.
void BotMetrics::TransactionEnded(double feeETH, std::optional<double> sentToSettledSeconds) {
  fee_.Observe(feeETH);
  if (sentToSettledSeconds) confirmation_.Observe(*sentToSettledSeconds);
}
void BotMetrics::TransactionReplaced() { replaced_.Increment(); }

void BotMetrics::TradeTransactionFailed() { txFailed_.Increment(); }

void BotMetrics::GridBuiltAtStart() { rebuiltAtStart_.Increment(); }

// Copies the current figures into the gauges; nothing is added up, so calling it again with the
// same state changes nothing.
void BotMetrics::Show(const engine::State& state, const engine::Report& report) {
  filledBuys_.Set(report.Grid.FilledBuys);
  filledSells_.Set(report.Grid.FilledSells);
  basePrice_.Set(state.BasePrice);
  // Without holdings the two balances keep their last values, or the 0 a new gauge starts with;
  // they are not reset. The paper figures below behave the same way.
  if (state.Holdings) {
    ethBalance_.Set(state.Holdings->ETHBalance);
    usdcBalance_.Set(state.Holdings->USDCBalance);
  }
  if (report.Paper) {
    walletValue_.Set(report.Paper->CurrentValueUSD);
    pnl_.Set(report.Paper->UnrealizedPnL);
  }
}

// ---- scheduler ----

SchedulerMetrics::SchedulerMetrics(Registry& registry)
    : ok_(refreshes(registry.families()).Add({{"result", "ok"}})),
      failed_(refreshes(registry.families()).Add({{"result", "failed"}})),
      rebuilds_(rebuilds(registry.families())) {
  // Creates each reason at zero, so the first rebuild shows as a step from 0 to 1, which a rate
  // can see, and not as a series that begins at 1.
  for (auto why : {RebuildReason::kSRChanged, RebuildReason::kPriceOutsideGrid,
                   RebuildReason::kBuysFilled, RebuildReason::kSellsFilled}) {
    rebuilds_.Add({{"reason", std::string(rebuildLabel(why))}});
  }
}

// As in BotMetrics, ownership is stored once the series are bound, to keep the registry behind
// them alive.
SchedulerMetrics::SchedulerMetrics(std::shared_ptr<Registry> owned) : SchedulerMetrics(*owned) {
  owned_ = std::move(owned);
}

std::shared_ptr<SchedulerMetrics> SchedulerMetrics::Unregistered() {
  return std::shared_ptr<SchedulerMetrics>(new SchedulerMetrics(std::make_shared<Registry>()));
}

void SchedulerMetrics::Refreshed(bool ok) { (ok ? ok_ : failed_).Increment(); }

// Add finds the series the constructor made for this reason and returns it, so this counts on it
// and does not start a new one.
void SchedulerMetrics::RebuildRequested(RebuildReason why) {
  rebuilds_.Add({{"reason", std::string(rebuildLabel(why))}}).Increment();
}

}  // namespace morva::metrics
