#include "internal/backtest/research/walk_forward.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>

#include "internal/backtest/research/parallel.h"
#include "internal/platform/format.h"

namespace morva::backtest {
namespace {

constexpr int64_t kSecondNanos = 1'000'000'000;
constexpr int64_t kMaxDurationNanos = 36'500 * kDayNanos;
constexpr double kYearNanos = 365.25 * static_cast<double>(kDayNanos);

// Window times near the end of what an int64 holds stop there instead of wrapping round.
int64_t addSaturated(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

double spanNanos(int64_t from, int64_t to) {
  return static_cast<double>(to) - static_cast<double>(from);
}

double returnPercent(const Summary& s) {
  return s.startValue != 0 ? (s.finalValue - s.startValue) / s.startValue * 100 : 0;
}

// The compounded yearly rate of `percent` earned over `nanos`; none under the span figures are
// annualised over.
std::optional<double> annualised(double percent, double nanos) {
  return AnnualPercent(100, 100 + percent, nanos);
}
// The same per day, over any span: what the efficiency compares.
std::optional<double> daily(double percent, double nanos) {
  return DailyPercent(100, 100 + percent, nanos);
}

// Out-of-sample over in-sample performance, as daily rates so that windows of a few days
// compare too. A choice that lost in sample promised nothing to keep, and a ratio of two
// losses would read as success, so there is none then.
std::optional<double> efficiencyOf(const std::optional<double>& outOfSample,
                                   const std::optional<double>& inSample) {
  if (!outOfSample || !inSample || !(*inSample > 0)) return std::nullopt;
  return *outOfSample / *inSample;
}

// Whether objective `a` of candidate `ia` ranks before `b` of `ib`: a value before none, higher
// before lower, and on a tie the earlier candidate, so the choice does not depend on which
// thread finished first.
bool ranksBefore(const std::optional<double>& a, size_t ia, const std::optional<double>& b,
                 size_t ib) {
  if (a.has_value() != b.has_value()) return a.has_value();
  if (a && *a != *b) return *a > *b;
  return ia < ib;
}

size_t firstAtOrAfter(std::span<const series::Tick> ticks, int64_t at) {
  return static_cast<size_t>(
      std::lower_bound(ticks.begin(), ticks.end(), at,
                       [](const series::Tick& t, int64_t v) { return t.at < v; }) -
      ticks.begin());
}

// The best training run of one window so far.
struct Best {
  std::mutex mu;
  bool any = false;            // guarded by mu
  size_t index = 0;            // guarded by mu
  std::optional<double> value; // guarded by mu
  Summary summary;             // guarded by mu
};

Result<Summary> replayOn(const ReplayOptions& options, std::span<const series::Tick> ticks,
                         Replay::TradeSink onTrade = {}, Replay::EquitySink onEquity = {}) {
  MORVA_TRY(Replay replay, Replay::Create(options, std::move(onTrade), std::move(onEquity)));
  MORVA_RETURN_IF_ERROR(replay.Feed(ticks));
  if (!replay.started()) return Fail("no price in the sanity range");
  return replay.Finish();
}

// Every window's choice and its training run. The training runs are independent of one
// another: all of them share the threads at once, so a sweep of two settings still uses every
// core.
Result<std::vector<WalkForwardWindow>> chooseOnTrainingWindows(
    const WalkForwardInput& in, const std::vector<WindowBounds>& bounds) {
  const size_t n = in.candidates.size();
  std::vector<Best> best(bounds.size());
  std::vector<std::vector<std::optional<double>>> objectives(
      bounds.size(), std::vector<std::optional<double>>(n));
  MORVA_RETURN_IF_ERROR(ParallelFor(bounds.size() * n, in.jobs, [&](size_t task) -> Status {
    const size_t w = task / n, c = task % n;
    const WindowBounds& b = bounds[w];
    auto s = replayOn(in.candidates[c], in.ticks.subspan(b.trainBegin, b.trainEnd - b.trainBegin));
    if (!s) return Fail(Error::Wrap(Sprintf("training window %d", w + 1), s.error()));
    std::optional<double> value = ObjectiveOf(in.objective, *s);
    objectives[w][c] = value;
    std::lock_guard lock(best[w].mu);
    if (!best[w].any || ranksBefore(value, c, best[w].value, best[w].index)) {
      best[w].any = true;
      best[w].index = c;
      best[w].value = value;
      best[w].summary = std::move(*s);
    }
    return Ok();
  }));
  std::vector<WalkForwardWindow> windows(bounds.size());
  for (size_t w = 0; w < bounds.size(); ++w) {
    windows[w].bounds = bounds[w];
    windows[w].chosen = best[w].index;
    windows[w].trainObjectives = std::move(objectives[w]);
    windows[w].inSample = std::move(best[w].summary);
    windows[w].inSampleObjective = best[w].value;
    windows[w].inSampleReturnPercent = returnPercent(windows[w].inSample);
  }
  return windows;
}

// The test runs follow one another: each starts from the wallet the one before left.
Status runTestWindows(const WalkForwardInput& in, const Replay::TradeSink& onTrade,
                      WalkForwardResult& r) {
  std::optional<std::pair<double, double>> wallet;  // ETH, USDC
  double startETH = 0, startUSDC = 0;
  auto onEquity = [&](const EquityPoint& p) {
    EquityPoint q = p;
    q.hodl = startETH * p.price + startUSDC;
    r.equity.push_back(q);
  };
  for (size_t w = 0; w < r.windows.size(); ++w) {
    WalkForwardWindow& win = r.windows[w];
    ReplayOptions options = in.candidates[win.chosen];
    if (wallet) {
      options.initialETH = wallet->first;
      options.initialUSDC = wallet->second;
    } else {
      startETH = options.initialETH;
      startUSDC = options.initialUSDC;
    }
    const WindowBounds& b = win.bounds;
    auto s = replayOn(options, in.ticks.subspan(b.testBegin, b.testEnd - b.testBegin), onTrade,
                      onEquity);
    if (!s) return Fail(Error::Wrap(Sprintf("test window %d", w + 1), s.error()));
    win.outOfSample = std::move(*s);
    wallet.emplace(win.outOfSample.finalETH, win.outOfSample.finalUSDC);
    win.outOfSampleObjective = ObjectiveOf(in.objective, win.outOfSample);
    win.outOfSampleReturnPercent = returnPercent(win.outOfSample);
    win.efficiency =
        efficiencyOf(daily(win.outOfSampleReturnPercent,
                           spanNanos(win.outOfSample.firstAt, win.outOfSample.lastAt)),
                     daily(win.inSampleReturnPercent,
                           spanNanos(win.inSample.firstAt, win.inSample.lastAt)));
  }
  r.hodlValue = startETH * r.windows.back().outOfSample.lastPrice + startUSDC;
  return Ok();
}

// The test windows as one run, and the in-sample rate it is measured against.
void stitch(WalkForwardResult& r) {
  const Summary& firstTest = r.windows.front().outOfSample;
  const Summary& lastTest = r.windows.back().outOfSample;
  r.startValue = firstTest.startValue;
  r.finalValue = lastTest.finalValue;
  r.outOfSampleReturnPercent =
      r.startValue != 0 ? (r.finalValue - r.startValue) / r.startValue * 100 : 0;
  const double testSpan = spanNanos(firstTest.firstAt, lastTest.lastAt);
  r.outOfSampleAnnualPercent = annualised(r.outOfSampleReturnPercent, testSpan);
  // Each in-sample window's rate, as a yearly rate when every window is long enough for one.
  double sumAnnual = 0, sumDaily = 0;
  int annualCounted = 0, dailyCounted = 0;
  for (const WalkForwardWindow& win : r.windows) {
    const double span = spanNanos(win.inSample.firstAt, win.inSample.lastAt);
    if (auto a = annualised(win.inSampleReturnPercent, span)) {
      sumAnnual += *a;
      ++annualCounted;
    }
    if (auto d = daily(win.inSampleReturnPercent, span)) {
      sumDaily += *d;
      ++dailyCounted;
    }
  }
  if (annualCounted > 0 && annualCounted == dailyCounted) {
    r.inSampleAnnualPercent = sumAnnual / annualCounted;
  }
  std::optional<double> inSampleDaily;
  if (dailyCounted > 0) inSampleDaily = sumDaily / dailyCounted;
  r.efficiency = efficiencyOf(daily(r.outOfSampleReturnPercent, testSpan), inSampleDaily);
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Fail(Errorf(
        "%s is not a duration (a whole number and d, h, m or s: 14d, 36h, 90m, 1d12h)", text));
  };
  auto tooLong = [&] { return Fail(Errorf("%s is longer than 36500d", text)); };
  if (text.empty()) return bad();
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + (text[i] - '0');
      if (n > kMaxDurationNanos / kSecondNanos) return tooLong();
      ++i;
    }
    if (i == start || i == text.size()) return bad();
    int64_t unit = 0;
    switch (text[i]) {
      case 'd': unit = kDayNanos; break;
      case 'h': unit = 3600 * kSecondNanos; break;
      case 'm': unit = 60 * kSecondNanos; break;
      case 's': unit = kSecondNanos; break;
      default: return bad();
    }
    ++i;
    int64_t part = 0;
    if (__builtin_mul_overflow(n, unit, &part) || part > kMaxDurationNanos - total) {
      return tooLong();
    }
    total += part;
  }
  return total;
}

std::string DurationText(int64_t nanos) {
  int64_t s = nanos / kSecondNanos;
  if (s <= 0) return "0s";
  std::string out;
  const std::pair<int64_t, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (const auto& [size, unit] : units) {
    if (s >= size) {
      out += std::to_string(s / size) + unit;
      s %= size;
    }
  }
  return out;
}

Result<WalkForwardPlan> ParseWalkForward(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Fail(Errorf("bad --walk-forward %s: %s", text, why));
  };
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return bad("want TRAIN:TEST[:STEP], such as 14d:7d");
  int64_t d[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto v = ParseDuration(parts[i]);
    if (!v) return bad(v.error().message());
    if (*v < kSecondNanos) return bad(Sprintf("%s must be at least 1s", parts[i]));
    d[i] = *v;
  }
  WalkForwardPlan plan{d[0], d[1], parts.size() == 3 ? d[2] : d[1]};
  if (plan.stepNanos < plan.testNanos) {
    return bad("STEP must not be shorter than TEST: overlapping test windows cannot carry one "
               "wallet");
  }
  return plan;
}

Result<Objective> ParseObjective(std::string_view text) {
  for (Objective o : {Objective::kFinalValue, Objective::kSharpe, Objective::kReturnOverDrawdown}) {
    if (text == ObjectiveName(o)) return o;
  }
  return Fail(Errorf("bad --objective %s: want final-value, sharpe or return-over-drawdown", text));
}

std::string_view ObjectiveName(Objective o) {
  switch (o) {
    case Objective::kFinalValue: return "final-value";
    case Objective::kSharpe: return "sharpe";
    case Objective::kReturnOverDrawdown: return "return-over-drawdown";
  }
  return "final-value";
}

std::optional<double> ObjectiveOf(Objective o, const Summary& s) {
  switch (o) {
    case Objective::kFinalValue: return s.finalValue;
    // Not annualised: windows of a few days rank as well as a year.
    case Objective::kSharpe: return s.figures.sampleSharpe;
    case Objective::kReturnOverDrawdown:
      if (s.maxDrawdownPercent == 0) return std::nullopt;
      return returnPercent(s) / s.maxDrawdownPercent;
  }
  return std::nullopt;
}

Result<std::vector<WindowBounds>> SplitWindows(std::span<const series::Tick> ticks,
                                               const WalkForwardPlan& plan) {
  if (ticks.empty()) return Fail("the series is empty");
  const int64_t first = ticks.front().at, last = ticks.back().at;
  if (spanNanos(first, last) <= static_cast<double>(plan.trainNanos)) {
    return Fail(Errorf("the training window (%s) is not shorter than the series (%s)",
                       DurationText(plan.trainNanos),
                       DurationText(static_cast<int64_t>(spanNanos(first, last)))));
  }
  std::vector<WindowBounds> out;
  for (int64_t from = first; from <= last; from = addSaturated(from, plan.stepNanos)) {
    WindowBounds w;
    w.trainFrom = from;
    w.trainTo = w.testFrom = addSaturated(from, plan.trainNanos);
    w.testTo = addSaturated(w.testFrom, plan.testNanos);
    if (w.trainTo > last) break;
    w.trainBegin = firstAtOrAfter(ticks, w.trainFrom);
    w.trainEnd = w.testBegin = firstAtOrAfter(ticks, w.trainTo);
    w.testEnd = w.testTo == INT64_MAX ? ticks.size() : firstAtOrAfter(ticks, w.testTo);
    // A gap in the series can leave a window without prices to choose on or to test on.
    if (w.trainEnd > w.trainBegin && w.testEnd > w.testBegin) out.push_back(w);
    if (from == INT64_MAX) break;
  }
  if (out.empty()) return Fail("no window of the series has prices to train and to test on");
  return out;
}

Result<WalkForwardResult> RunWalkForward(const WalkForwardInput& in,
                                         const Replay::TradeSink& onTrade) {
  if (in.candidates.empty()) return Fail("walk-forward needs settings to choose from");
  MORVA_TRY(std::vector<WindowBounds> bounds, SplitWindows(in.ticks, in.plan));
  WalkForwardResult r;
  MORVA_TRY(r.windows, chooseOnTrainingWindows(in, bounds));
  MORVA_RETURN_IF_ERROR(runTestWindows(in, onTrade, r));
  stitch(r);
  return r;
}

}  // namespace morva::backtest
