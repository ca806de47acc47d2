// The S/R refresh scheduler: once at start and then every CronInterval it forces a fresh
// support/resistance analysis, stores it in the S/R history and decides whether the bot's grid
// must be rebuilt (midpoint moved by at least the threshold, last price outside the grid, or one
// side of the grid exhausted). It sees the bot only through a BotState snapshot and asks for the
// rebuild through the OnGridRecalculate callback.
//
// Without an analytics client it follows the price instead: each check applies the bot tests
// alone (the last price outside the grid, a side exhausted), fetches and stores nothing, and asks
// OnGridRecentre for a grid around the current price.
//
// Threads: Start and Stop may be called from any thread. Each Start launches two tasks (the
// initial fetch and the periodic loop); the provider and both callbacks run on those tasks.
// Stop does not wait for a refresh in progress. The destructor does: it stops the scheduler,
// cancels any refresh still running and joins every task, so no task outlives the object.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/external/dune.h"
#include "internal/metrics/metrics.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/event.h"
#include "internal/repository/sr.h"
#include "internal/rules/rebuild.h"
#include "internal/rules/snapshot.h"

namespace morva::scheduler {

// Receives the S/R result of one refresh; runs on a scheduler task.
using SRCallback = std::function<void(const external::SRResult&)>;

struct SRSchedulerConfig {
  // Period of the refresh; zero or less becomes one hour.
  std::chrono::nanoseconds CronInterval{0};
  // Midpoint change, in percent, that counts as significant; zero or less becomes
  // rules::kSRChangeThresholdPercent.
  double SRChangeThreshold = 0;
  // Source of the bot's grid and last price; optional.
  rules::BotStateProvider GetBotState;
  // Called after every stored result; optional.
  SRCallback OnSRUpdate;
  // Called when the grid must be rebuilt; optional. The refresh waits for it.
  SRCallback OnGridRecalculate;
  // Called, without an analytics client, when the grid must be rebuilt around the current
  // price; optional. The check waits for it.
  std::function<void()> OnGridRecentre;
  // Refreshes and rebuild requests are counted here; none gives counters nobody reads.
  std::shared_ptr<metrics::SchedulerMetrics> Metrics;
};

// Upper bound of one refresh (fetch, significance check and insert).
inline constexpr std::chrono::seconds kRunTimeout{90};

class SRScheduler {
 public:
  // `dune` none: the scheduler follows the price (see above).
  SRScheduler(std::unique_ptr<external::DuneClient> dune,
              std::shared_ptr<repository::SRRepo> srRepo, SRSchedulerConfig cfg);
  ~SRScheduler();
  SRScheduler(const SRScheduler&) = delete;
  SRScheduler& operator=(const SRScheduler&) = delete;

  // Launches the initial fetch and the periodic loop and returns at once. A second Start while
  // running prints "[SR-SCHEDULER] Already running" and launches nothing.
  void Start();
  // Ends the current run: its periodic loop stops at its next wait. A later Start begins a new
  // run with a stop signal of its own. Does nothing when not running.
  void Stop();
  bool Running() const;

  // The configuration after defaulting.
  const SRSchedulerConfig& Config() const { return cfg; }

  // One refresh: fetch, significance check, bot tests, insert, callbacks; without an analytics
  // client the bot tests and the recentring alone. The tasks call it with a fresh 90-second
  // context; exposed so a refresh can be driven directly.
  Status fetchAndProcess(const Context& ctx);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void launch(std::function<void()> body);  // requires mu
  void runOnce(FormatString<std::string> failureFormat);  // takes the error text
  void periodic(std::shared_ptr<Event> stop);
  void followPrice();
  // The rebuild line with its reasons, counted under the first.
  void announceRebuild(const rules::RecalcDecision& decision);

  std::unique_ptr<external::DuneClient> dune;
  std::shared_ptr<repository::SRRepo> srRepo;
  SRSchedulerConfig cfg;

  mutable std::mutex mu;
  bool running = false;              // guarded by mu
  std::shared_ptr<Event> stopCh;     // guarded by mu; the current run's stop signal
  std::vector<Task> tasks;           // guarded by mu

  // Parent of every refresh context; ended by the destructor so a refresh in progress gives up
  // instead of keeping the destructor waiting.
  std::pair<Context, CancelFunc> life = Context::WithCancel(Context::Background());
};

std::unique_ptr<SRScheduler> NewSRScheduler(std::unique_ptr<external::DuneClient> dune,
                                            std::shared_ptr<repository::SRRepo> srRepo,
                                            SRSchedulerConfig cfg);

}  // namespace morva::scheduler
