#include "cmd/backtest/sweep.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "internal/platform/json.h"
#include "tools/market-sim/number.h"

namespace morva::backtest {
namespace {

constexpr size_t kBatch = 1 << 15;
constexpr size_t kMaxCombinations = 1'000'000;

}  // namespace

Result<SweepAxis> ParseSweepAxis(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("bad --sweep %s: %s", text, why)); };
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return bad("want KEY=FROM:TO:STEP");
  SweepAxis axis;
  axis.key = std::string(text.substr(0, eq));
  const SettingKey* key = FindSetting(axis.key);
  if (key == nullptr || !key->sweepable) {
    return bad(Sprintf("%s is not a numeric setting of the replay (one of %s)", axis.key,
                       SweepableKeys()));
  }
  std::string_view range = text.substr(eq + 1);
  std::optional<double> parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t colon = i < 2 ? range.find(':') : range.size();
    if (colon == std::string_view::npos) return bad("want KEY=FROM:TO:STEP");
    parts[i] = marketsim::ParseNumber(range.substr(0, colon));
    if (!parts[i]) return bad("FROM, TO and STEP must be numbers");
    range = i < 2 ? range.substr(colon + 1) : std::string_view();
  }
  double from = *parts[0], to = *parts[1], step = *parts[2];
  if (!(step > 0)) return bad("STEP must be positive");
  if (to < from) return bad("TO must not be below FROM");
  bool integer = key->kind == SettingKind::kInteger;
  if (integer && (from != std::floor(from) || step != std::floor(step))) {
    return bad(Sprintf("%s takes integers", axis.key));
  }
  // Each value is FROM + i*STEP rather than a running sum, so rounding does not accumulate; the
  // tolerance keeps TO itself when it is a whole number of steps away.
  double count = std::floor((to - from) / step + 1e-9) + 1;
  if (count > static_cast<double>(kMaxCombinations)) return bad("too many values");
  for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) {
    double v = from + static_cast<double>(i) * step;
    axis.values.push_back(integer ? std::to_string(static_cast<int64_t>(std::llround(v)))
                                  : json::FormatNumber(v));
  }
  return axis;
}

std::vector<Overrides> Combinations(const std::vector<SweepAxis>& axes) {
  std::vector<Overrides> out{Overrides{}};
  for (const SweepAxis& axis : axes) {
    std::vector<Overrides> next;
    next.reserve(out.size() * axis.values.size());
    for (const Overrides& prefix : out) {
      for (const std::string& v : axis.values) {
        Overrides o = prefix;
        o.emplace_back(axis.key, v);
        next.push_back(std::move(o));
      }
    }
    out = std::move(next);
  }
  return out;
}

Status RunAll(PriceSource& source, std::vector<Replay>& replays, int jobs,
              const std::function<void(int64_t)>& progress) {
  std::vector<Tick> buffers[2] = {std::vector<Tick>(kBatch), std::vector<Tick>(kBatch)};
  int64_t read = 0;
  MORVA_TRY(size_t n, source.Read(buffers[0]));
  jobs = std::clamp<int>(jobs, 1, static_cast<int>(std::max<size_t>(replays.size(), 1)));

  if (jobs == 1) {
    std::vector<Tick>* current = &buffers[0];
    while (n > 0) {
      std::span<const Tick> batch(current->data(), n);
      for (Replay& r : replays) MORVA_RETURN_IF_ERROR(r.Feed(batch));
      read += static_cast<int64_t>(n);
      if (progress) progress(read);
      MORVA_TRY(n, source.Read(*current));
    }
    return Ok();
  }

  // Each worker owns the replays i with i % jobs == its number, so a replay's state stays in one
  // core's cache. The calling thread reads the next batch while the workers replay this one.
  std::span<const Tick> batch;
  bool done = false;
  std::mutex errMu;
  std::optional<Error> failure;
  std::barrier sync(jobs + 1);
  std::vector<std::jthread> workers;
  for (int w = 0; w < jobs; ++w) {
    workers.emplace_back([&, w] {
      // The worker replays copies of its own, allocated by this thread: replays side by side in
      // one array, written on every price by different cores, would share cache lines.
      std::vector<size_t> owned;
      std::vector<Replay> mine;
      for (size_t i = static_cast<size_t>(w); i < replays.size(); i += static_cast<size_t>(jobs)) {
        owned.push_back(i);
        mine.push_back(replays[i]);
      }
      for (;;) {
        sync.arrive_and_wait();  // a batch is published, or the run is over
        if (done) break;
        for (Replay& r : mine) {
          if (auto st = r.Feed(batch); !st) {
            std::lock_guard lock(errMu);
            if (!failure) failure = st.error();
          }
        }
        sync.arrive_and_wait();  // this batch is replayed
      }
      for (size_t k = 0; k < owned.size(); ++k) replays[owned[k]] = std::move(mine[k]);
    });
  }
  int cur = 0;
  Status result = Ok();
  while (n > 0) {
    batch = std::span<const Tick>(buffers[cur].data(), n);
    sync.arrive_and_wait();
    auto next = source.Read(buffers[1 - cur]);
    sync.arrive_and_wait();
    read += static_cast<int64_t>(n);
    if (failure) {
      result = Fail(*failure);
      break;
    }
    if (!next) {
      result = Fail(next.error());
      break;
    }
    if (progress) progress(read);
    n = *next;
    cur = 1 - cur;
  }
  done = true;
  sync.arrive_and_wait();
  workers.clear();  // joined: every replay is back in place
  return result;
}

std::vector<size_t> Ranking(const std::vector<Summary>& summaries) {
  std::vector<size_t> order(summaries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return summaries[a].finalValue > summaries[b].finalValue;
  });
  return order;
}

}  // namespace morva::backtest
