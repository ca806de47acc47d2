#include "internal/scheduler/sr.h"


#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/timeutil.h"

namespace morva::scheduler {

namespace {

constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::hours(1);

SRSchedulerConfig withDefaults(SRSchedulerConfig cfg) {
  if (cfg.CronInterval <= std::chrono::nanoseconds::zero()) cfg.CronInterval = kDefaultInterval;
  if (cfg.SRChangeThreshold <= 0) cfg.SRChangeThreshold = rules::kSRChangeThresholdPercent;
  if (!cfg.Metrics) cfg.Metrics = metrics::SchedulerMetrics::Unregistered();
  return cfg;
}

}  // namespace

SRScheduler::SRScheduler(std::unique_ptr<external::DuneClient> dune,
                         std::shared_ptr<repository::SRRepo> srRepo, SRSchedulerConfig cfg)
    : dune(std::move(dune)), srRepo(std::move(srRepo)), cfg(withDefaults(std::move(cfg))) {}

std::unique_ptr<SRScheduler> NewSRScheduler(std::unique_ptr<external::DuneClient> dune,
                                            std::shared_ptr<repository::SRRepo> srRepo,
                                            SRSchedulerConfig cfg) {
  return std::make_unique<SRScheduler>(std::move(dune), std::move(srRepo), std::move(cfg));
}

SRScheduler::~SRScheduler() {
  Stop();
  life.second();
  std::vector<Task> ending;
  {
    std::lock_guard lock(mu);
    ending.swap(tasks);
  }
  for (auto& task : ending) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void SRScheduler::launch(std::function<void()> body) {
  // Tasks of earlier runs that have ended are joined here, so repeated Start/Stop cycles do not
  // pile up finished threads.
  std::erase_if(tasks, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Task task;
  task.finished = finished;
  task.thread = std::jthread([body = std::move(body), finished] {
    body();
    finished->store(true);
  });
  tasks.push_back(std::move(task));
}

void SRScheduler::Start() {
  std::unique_lock lock(mu);
  if (running) {
    lock.unlock();
    log::Println("[SR-SCHEDULER] Already running");
    return;
  }
  running = true;
  auto stop = std::make_shared<Event>();
  stopCh = stop;
  // The tasks take no lock of the scheduler, so starting them under mu is safe; it keeps the
  // task list consistent with a concurrent Start or the destructor.
  launch([this] { runOnce("[SR-SCHEDULER] Initial S/R fetch failed: %s\n"); });
  launch([this, stop] { periodic(stop); });
  lock.unlock();
  if (dune) {
    log::Printf("[SR-SCHEDULER] Started (every %s with intelligent recalculation)\n",
                FormatDuration(cfg.CronInterval));
  } else {
    log::Printf("[SR-SCHEDULER] Started (every %s, following the price without a Dune API key)\n",
                FormatDuration(cfg.CronInterval));
  }
}

void SRScheduler::Stop() {
  std::lock_guard lock(mu);
  if (!running) return;
  stopCh->Raise();
  running = false;
  log::Println("[SR-SCHEDULER] Stopped");
}

bool SRScheduler::Running() const {
  std::lock_guard lock(mu);
  return running;
}

void SRScheduler::runOnce(FormatString<std::string> failureFormat) {
  // Each refresh gets its own deadline, independent of whoever called Start.
  auto [ctx, cancel] = Context::WithTimeout(life.first, kRunTimeout);
  Status st = fetchAndProcess(ctx);
  cancel();
  // A refresh cut short because the scheduler is being destroyed is not a failure worth a line.
  if (life.first.Done()) return;
  // Following the price refreshes no analysis.
  if (dune) cfg.Metrics->Refreshed(st.has_value());
  // The reason can quote the analytics service or the database: kept inside its line.
  if (!st) log::Printf(failureFormat, EscapeControl(st.error().message()));
}

void SRScheduler::periodic(std::shared_ptr<Event> stop) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(cfg.CronInterval);
  auto tick = Clock::now() + interval;
  for (;;) {
    if (stop->WaitUntil(tick)) return;
    runOnce("[SR-SCHEDULER] S/R fetch failed: %s\n");
    // Ticks keep their phase from the start. Ticks that fell due while the refresh ran collapse
    // into one that is delivered at once; the others are dropped, never made up.
    auto now = Clock::now();
    tick += interval;
    if (tick <= now) tick += (now - tick) / interval * interval;
  }
}

void SRScheduler::announceRebuild(const rules::RecalcDecision& decision) {
  log::Printf("[SR-SCHEDULER] RECALCULATING GRID - Reasons: %s\n",
              rules::joinReasons(decision.Reasons));
  cfg.Metrics->RebuildRequested(*decision.FirstReason);
}

void SRScheduler::followPrice() {
  log::Println("[SR-SCHEDULER] Checking the grid against the price (no Dune API key)...");
  std::optional<rules::BotState> state;
  if (cfg.GetBotState) state = cfg.GetBotState();
  // No analysis, so no midpoint to compare: the price and the grid's sides decide alone.
  const rules::RecalcDecision decision =
      rules::decideRecalculation(nullptr, state ? &*state : nullptr);
  if (!decision.Recalculate) {
    log::Println("[SR-SCHEDULER] Grid stable - no recalculation needed");
    return;
  }
  announceRebuild(decision);
  if (cfg.OnGridRecentre) cfg.OnGridRecentre();
}

Status SRScheduler::fetchAndProcess(const Context& ctx) {
  if (!dune) {
    followPrice();
    return Ok();
  }
  log::Println("[SR-SCHEDULER] Fetching S/R levels from Dune...");

  auto fetched = dune->FetchSupportResistance(ctx, true);
  if (!fetched) return Fail(Error::Wrap("fetch S/R", fetched.error()));
  const external::SRResult& sr = *fetched;

  models::SupportResistance probe;
  probe.Midpoint = sr.Midpoint;
  std::optional<repository::ChangeAnalysis> change;
  if (auto analysis = srRepo->CheckSignificantChange(ctx, probe, cfg.SRChangeThreshold)) {
    change = std::move(*analysis);
  } else {
    log::Printf("[SR-SCHEDULER] Warning: could not check S/R change: %s\n",
                EscapeControl(analysis.error().message()));
  }

  std::optional<rules::BotState> state;
  if (cfg.GetBotState) state = cfg.GetBotState();
  rules::RecalcDecision decision =
      rules::decideRecalculation(change ? &*change : nullptr, state ? &*state : nullptr);

  models::SupportResistance row;
  row.Timestamp = Time::Now();
  row.Method = sr.Method;
  row.LookbackDays = sr.LookbackDays;
  row.Support = sr.Support;
  row.Resistance = sr.Resistance;
  row.Midpoint = sr.Midpoint;
  // The store keeps a result without a numeric average (NaN) as NULL.
  row.AvgPrice = sr.AvgPrice;
  row.GridRecalculated = decision.Recalculate;
  if (auto stored = srRepo->Record(ctx, row); !stored) {
    return Fail(Error::Wrap("record S/R", stored.error()));
  }

  log::Printf("[SR-SCHEDULER] S/R stored: Support $%.2f | Resistance $%.2f | Midpoint $%.2f\n",
              sr.Support, sr.Resistance, sr.Midpoint);
  if (cfg.OnSRUpdate) cfg.OnSRUpdate(sr);

  if (decision.Recalculate) {
    announceRebuild(decision);
    if (cfg.OnGridRecalculate) cfg.OnGridRecalculate(sr);
  } else {
    std::string pct = "0";
    if (change && change->ChangePercent) pct = morva::Sprintf("%.2f", *change->ChangePercent);
    log::Println("[SR-SCHEDULER] Grid stable - no recalculation needed");
    log::Printf("  S/R change: %s%% (threshold: %.0f%%)\n", pct, cfg.SRChangeThreshold);
  }
  return Ok();
}

}  // namespace morva::scheduler
