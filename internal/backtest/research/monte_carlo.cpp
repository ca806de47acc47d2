#include "internal/backtest/research/monte_carlo.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "internal/backtest/research/parallel.h"
#include "internal/engine/engine.h"
#include "internal/platform/format.h"
#include "internal/platform/random.h"

namespace morva::backtest {
namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The series as a bootstrap draws from it: the sane prices' times and the returns between
// neighbours, as ratios: adding log returns is multiplying by these, without an exp and a log
// per price of every path.
struct ReturnSeries {
  std::vector<int64_t> times;
  std::vector<double> ratios;  // ratios[j]: the price at times[j + 1] over the price at times[j]
  double firstPrice = 0;
};

// The fixed times of the fan, from a path's first price to its last.
std::vector<int64_t> fanTimesOf(const std::vector<series::Tick>& path, int64_t& interval) {
  interval = kFanIntervalNanos;
  std::vector<int64_t> times;
  if (path.empty()) return times;
  const double span = static_cast<double>(path.back().at) - static_cast<double>(path.front().at);
  if (span / static_cast<double>(interval) + 1 > static_cast<double>(kMaxFanPoints)) {
    // Whole hours, so the points still fall on round times.
    double hours = std::ceil(span / static_cast<double>(kMaxFanPoints - 1) /
                             static_cast<double>(kFanIntervalNanos));
    interval = static_cast<int64_t>(hours) * kFanIntervalNanos;
  }
  // Unsigned: a series may span more nanoseconds than an int64 holds.
  const uint64_t last =
      static_cast<uint64_t>(path.back().at) - static_cast<uint64_t>(path.front().at);
  for (uint64_t offset = 0; offset <= last; offset += static_cast<uint64_t>(interval)) {
    times.push_back(static_cast<int64_t>(static_cast<uint64_t>(path.front().at) + offset));
    if (last - offset < static_cast<uint64_t>(interval)) break;
  }
  return times;
}

// The value at each fan time: that of the last equity sample at or before it.
class FanRecorder {
 public:
  explicit FanRecorder(const std::vector<int64_t>& times) : times_(times), values_(times.size()) {}
  void Sample(const EquityPoint& p) {
    while (next_ < times_.size() && times_[next_] < p.at) values_[next_++] = last_;
    if (next_ < times_.size() && times_[next_] == p.at) values_[next_++] = p.value;
    last_ = p.value;
  }
  std::vector<double> Finish() {
    while (next_ < times_.size()) values_[next_++] = last_;
    return std::move(values_);
  }

 private:
  const std::vector<int64_t>& times_;
  std::vector<double> values_;
  size_t next_ = 0;
  double last_ = 0;
};

}  // namespace

double Percentile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end());
  const double h = static_cast<double>(values.size() - 1) * p / 100;
  const size_t lo = static_cast<size_t>(std::floor(h));
  if (lo + 1 >= values.size()) return values.back();
  return values[lo] + (h - static_cast<double>(lo)) * (values[lo + 1] - values[lo]);
}

Percentiles PercentilesOf(std::vector<double> values) {
  Percentiles out{};
  for (size_t i = 0; i < kPercentileLevels.size(); ++i) {
    out[i] = Percentile(values, kPercentileLevels[i]);
  }
  return out;
}

uint64_t PathSeed(uint64_t seed, uint64_t index) { return mix(mix(seed) ^ mix(~index)); }

PathMaker BootstrapPaths(std::span<const series::Tick> ticks, int64_t blockLength, uint64_t seed) {
  auto series = std::make_shared<ReturnSeries>();
  double previous = 0;
  for (const series::Tick& t : ticks) {
    if (!engine::IsSanePrice(t.price)) continue;
    if (series->times.empty()) {
      series->firstPrice = t.price;
    } else {
      series->ratios.push_back(t.price / previous);
    }
    series->times.push_back(t.at);
    previous = t.price;
  }
  const size_t m = series->ratios.size();
  const size_t block = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(blockLength, 1)),
                                          1, std::max<size_t>(m, 1));
  return [series, block, seed, m](uint64_t index, std::vector<series::Tick>& out) {
    out.clear();
    if (series->times.empty()) return;
    out.reserve(series->times.size());
    Random rng(PathSeed(seed, index));
    double price = series->firstPrice;
    out.push_back(series::Tick{series->times[0], price});
    for (size_t j = 1; j <= m;) {
      // A block may start anywhere and wraps round, so every return is drawn as often as any.
      size_t start = std::min(static_cast<size_t>(rng.Uniform() * static_cast<double>(m)), m - 1);
      for (size_t k = 0; k < block && j <= m; ++k, ++j) {
        price *= series->ratios[(start + k) % m];
        out.push_back(series::Tick{series->times[j], price});
      }
    }
  };
}

PathMaker WalkPaths(const series::SimOptions& walk, uint64_t seed) {
  return [walk, seed](uint64_t index, std::vector<series::Tick>& out) {
    series::SimOptions o = walk;
    o.seed = PathSeed(seed, index);
    series::SimSource source(o);
    out.assign(static_cast<size_t>(std::max<int64_t>(o.count, 0)), series::Tick{});
    // A simulated walk cannot fail to read.
    size_t n = source.Read(out).value_or(0);
    out.resize(n);
  };
}

Result<MonteCarloResult> RunMonteCarlo(const MonteCarloInput& in) {
  if (in.paths < 1 || in.paths > kMaxPaths) {
    return Fail(Errorf("want 1 to %d paths, not %d", kMaxPaths, in.paths));
  }
  const size_t paths = static_cast<size_t>(in.paths);
  MonteCarloResult r;
  // Every path keeps the times of the series, so path 0 sets the fan's times for all.
  std::vector<series::Tick> first;
  in.makePath(0, first);
  std::vector<series::Tick> sane;
  for (const series::Tick& t : first) {
    if (engine::IsSanePrice(t.price)) sane.push_back(t);
  }
  r.fanTimes = fanTimesOf(sane, r.fanIntervalNanos);

  r.outcomes.resize(paths);
  std::vector<std::vector<double>> fanValues(paths);
  MORVA_RETURN_IF_ERROR(ParallelFor(paths, in.jobs, [&](size_t i) -> Status {
    // One path's buffer per thread, not one allocation per path.
    thread_local std::vector<series::Tick> ticks;
    in.makePath(i, ticks);
    ReplayOptions options = in.options;
    options.slippageSeed = PathSeed(in.options.slippageSeed, i);
    FanRecorder fan(r.fanTimes);
    auto replay = Replay::Create(options, {}, [&](const EquityPoint& p) { fan.Sample(p); });
    if (!replay) return Fail(replay.error());
    if (Status st = replay->Feed(ticks); !st) {
      return Fail(Error::Wrap(Sprintf("path %d", i), st.error()));
    }
    if (!replay->started()) return Fail(Errorf("path %d has no price in the sanity range", i));
    Summary s = replay->Finish();
    r.outcomes[i] = PathOutcome{s.startValue, s.finalValue, s.maxDrawdownPercent,
                                s.figures.roundTrips, s.trades};
    fanValues[i] = fan.Finish();
    return Ok();
  }));

  std::vector<double> finals, drawdowns, trips;
  size_t losses = 0;
  for (const PathOutcome& o : r.outcomes) {
    finals.push_back(o.finalValue);
    drawdowns.push_back(o.maxDrawdownPercent);
    trips.push_back(static_cast<double>(o.roundTrips));
    if (o.finalValue < o.startValue) ++losses;
  }
  r.startValue = r.outcomes.front().startValue;
  r.finalValue = PercentilesOf(std::move(finals));
  r.maxDrawdownPercent = PercentilesOf(std::move(drawdowns));
  r.roundTrips = PercentilesOf(std::move(trips));
  r.lossProbability = static_cast<double>(losses) / static_cast<double>(paths);
  std::vector<double> column(paths);
  for (size_t k = 0; k < r.fanTimes.size(); ++k) {
    for (size_t i = 0; i < paths; ++i) column[i] = fanValues[i][k];
    r.fan.push_back(PercentilesOf(column));
  }
  return r;
}

}  // namespace morva::backtest
