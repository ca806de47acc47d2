/*
 * Feeds a sweep's replays from one price series, choosing between memory and streaming. The first
 * feed tries to hold the series; later feeds reuse the held copy, or open the source again when
 * there is none.
 */
#include "internal/backtest/research/sweep_series.h"

#include "internal/backtest/research/memory_runner.h"
#include "internal/backtest/research/progress.h"
#include "internal/backtest/research/sweep.h"
#include "internal/platform/format.h"

namespace morva::backtest {

Result<std::optional<series::HeldSeries>> ReadHeldShowingProgress(
    std::unique_ptr<series::PriceSource>& source, std::FILE* err) {
  Progress reading(err);
  MORVA_TRY(auto held, series::ReadHeld(source, [&](int64_t n) { reading.Update(n); }));
  reading.Done();
  return held;
}

Status SweepSeries::Feed(std::vector<Replay>& replays, std::FILE* err) {
  if (!streams_ && !held_) {
    MORVA_TRY(auto source, open_());
    MORVA_TRY(held_, ReadHeldShowingProgress(source, err));
    // A successful read can still yield no held series; setting this keeps later calls from trying
    // again, and the branch below reopens the source from its start.
    streams_ = !held_;
  }
  Progress progress(err);
  Status st = Ok();
  if (held_) {
    st = RunInMemory(held_->ticks, replays, jobs_, [&](size_t done) {
      progress.Show([&] { return Sprintf("%d of %d combinations replayed", done, replays.size()); });
    });
  } else {
    MORVA_TRY(auto source, open_());
    st = RunAll(*source, replays, jobs_, [&](int64_t n) { progress.Update(n); });
  }
  progress.Done();
  return st;
}

}  // namespace morva::backtest
