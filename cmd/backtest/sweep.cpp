#include "cmd/backtest/sweep.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include <sched.h>

#include "internal/platform/json.h"
#include "tools/market-sim/number.h"

namespace morva::backtest {
namespace {

constexpr size_t kBatch = 1 << 14;
constexpr int64_t kSlots = 16;

// Decimal places of a number as written ("0.25" has 2, "3" and "1e-3" none that count: a value
// in exponent form keeps its shortest exact text instead).
int writtenDecimals(std::string_view text) {
  if (text.find_first_of("eE") != std::string_view::npos) return -1;
  size_t dot = text.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// FROM + i*STEP in binary is rarely the decimal the user wrote (0.1 + 2*0.1 is
// 0.30000000000000004): a value is written with the decimals of its bounds and step, trailing
// zeros dropped, so labels, rows and the settings a run is given read as typed.
std::string decimalText(double v, int decimals) {
  if (decimals < 0 || decimals > 15) return json::FormatNumber(v);
  std::string text = Sprintf("%.*f", decimals, v);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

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
  int decimals = 0;  // the most any of the three is written with; -1 when one has an exponent
  for (int i = 0; i < 3; ++i) {
    size_t colon = i < 2 ? range.find(':') : range.size();
    if (colon == std::string_view::npos) return bad("want KEY=FROM:TO:STEP");
    int written = writtenDecimals(range.substr(0, colon));
    decimals = written < 0 || decimals < 0 ? -1 : std::max(decimals, written);
    parts[i] = marketsim::ParseNumber(range.substr(0, colon));
    if (!parts[i]) return bad("FROM, TO and STEP must be numbers");
    range = i < 2 ? range.substr(colon + 1) : std::string_view();
  }
  double from = *parts[0], to = *parts[1], step = *parts[2];
  if (!(step > 0)) return bad("STEP must be positive");
  if (to < from) return bad("TO must not be below FROM");
  for (double bound : {from, to}) {
    if (auto why = OutOfRange(*key, bound)) return bad(*why);
  }
  bool integer = key->kind == SettingKind::kInteger;
  if (integer && (from != std::floor(from) || step != std::floor(step))) {
    return bad(Sprintf("%s takes integers", axis.key));
  }
  // Each value is FROM + i*STEP rather than a running sum, so rounding does not accumulate; the
  // tolerance keeps TO itself when it is a whole number of steps away.
  double count = std::floor((to - from) / step + 1e-9) + 1;
  if (count > static_cast<double>(kMaxCombinations)) {
    return bad(Sprintf("more than %d values", kMaxCombinations));
  }
  for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) {
    // TO is inside the key's range; rounding may step just past it, never past the range.
    double v = std::min(from + static_cast<double>(i) * step, key->max);
    axis.values.push_back(integer ? std::to_string(static_cast<int64_t>(std::llround(v)))
                                  : decimalText(v, decimals));
  }
  return axis;
}

Status CheckCombinationCount(const std::vector<SweepAxis>& axes) {
  uint64_t count = 1;
  std::string shape;
  for (const SweepAxis& a : axes) {
    shape += Sprintf("%s%d %s", shape.empty() ? "" : " x ", a.values.size(), a.key);
    // Each axis has at most kMaxCombinations values, so the product stays far below UINT64_MAX
    // until it passes the cap.
    if (count <= kMaxCombinations) count *= a.values.size();
  }
  if (count <= kMaxCombinations) return Ok();
  return Fail(Errorf("--sweep gives more than %d combinations (%s); narrow an axis or split the "
                     "sweep", kMaxCombinations, shape));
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

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Status RunAll(PriceSource& source, std::vector<Replay>& replays, int jobs,
              const std::function<void(int64_t)>& progress) {
  std::vector<Tick> first(kBatch);
  int64_t read = 0;
  MORVA_TRY(size_t n, source.Read(first));
  jobs = std::clamp<int>(jobs, 1, static_cast<int>(std::max<size_t>(replays.size(), 1)));

  if (jobs == 1) {
    std::vector<Tick>* current = &first;
    while (n > 0) {
      std::span<const Tick> batch(current->data(), n);
      for (Replay& r : replays) MORVA_RETURN_IF_ERROR(r.Feed(batch));
      read += static_cast<int64_t>(n);
      if (progress) progress(read);
      MORVA_TRY(n, source.Read(*current));
    }
    return Ok();
  }

  // Batches go round a ring of slots: the calling thread fills the next free slot while the
  // workers replay the ones before it. A worker takes any replay that is free and behind, and
  // brings it up to the last batch read, so replays of unequal cost spread over the workers and
  // a worker that the system holds back for a moment holds back only the replay it has (a
  // barrier per batch would make every worker wait for the slowest one every time). A slot is
  // filled again once every replay is past the batch it held.
  struct alignas(64) Lane {  // a cache line of its own: lanes are written by different cores
    explicit Lane(Replay&& r) : replay(std::move(r)) {}
    Replay replay;
    int64_t next = 0;   // guarded by mu: the first batch this replay has not seen
    bool busy = false;  // guarded by mu: a worker has it
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  // Moved, not copied: a sweep of many combinations holds each replay once.
  for (Replay& r : replays) lanes.push_back(std::make_unique<Lane>(std::move(r)));
  std::vector<std::vector<Tick>> slots(kSlots, std::vector<Tick>(kBatch));
  std::vector<size_t> filled(kSlots, 0);
  std::swap(slots[0], first);
  filled[0] = n;

  std::mutex mu;
  std::condition_variable cv;
  int64_t published = 0;         // guarded by mu: batches b < published are in their slots
  bool finished = false;         // guarded by mu: no batch will follow
  std::optional<Error> failure;  // guarded by mu: the first replay error; everyone stops

  auto claimable = [&]() -> Lane* {  // requires mu
    for (auto& lane : lanes) {
      if (!lane->busy && lane->next < published) return lane.get();
    }
    return nullptr;
  };
  auto allDone = [&] {  // requires mu
    return std::all_of(lanes.begin(), lanes.end(),
                       [&](const auto& l) { return !l->busy && l->next == published; });
  };
  auto slowest = [&] {  // requires mu
    int64_t low = published;
    for (const auto& l : lanes) low = std::min(low, l->next);
    return low;
  };

  std::vector<std::jthread> workers;
  for (int w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        Lane* lane = nullptr;
        cv.wait(lock, [&] {
          return failure || (lane = claimable()) != nullptr || (finished && allDone());
        });
        if (failure || lane == nullptr) return;
        lane->busy = true;
        const int64_t from = lane->next, upto = published;
        std::vector<std::pair<const Tick*, size_t>> batches;
        for (int64_t b = from; b < upto; ++b) {
          size_t slot = static_cast<size_t>(b % kSlots);
          batches.emplace_back(slots[slot].data(), filled[slot]);
        }
        lock.unlock();
        Status st = Ok();
        for (const auto& [data, count] : batches) {
          st = lane->replay.Feed(std::span<const Tick>(data, count));
          if (!st) break;
        }
        lock.lock();
        lane->busy = false;
        lane->next = upto;
        if (!st && !failure) failure = st.error();
        cv.notify_all();
      }
    });
  }

  Status result = Ok();
  for (int64_t b = 0; n > 0;) {
    {
      std::lock_guard lock(mu);
      published = b + 1;
    }
    cv.notify_all();
    read += static_cast<int64_t>(n);
    if (progress) progress(read);
    ++b;
    size_t slot = static_cast<size_t>(b % kSlots);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return failure || slowest() > b - kSlots; });
      if (failure) break;
    }
    auto next = source.Read(slots[slot]);
    if (!next) {
      result = Fail(next.error());
      std::lock_guard lock(mu);
      if (!failure) failure = next.error();
      break;
    }
    n = *next;
    std::lock_guard lock(mu);
    filled[slot] = n;
  }
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  workers.clear();  // joined
  if (result && failure) result = Fail(*failure);
  for (size_t i = 0; i < replays.size(); ++i) replays[i] = std::move(lanes[i]->replay);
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
