// Speed and memory of morva-backtest, measured on the built binary as a user runs it:
//   1. one configuration (10 levels) over a CSV of N prices (default 1,000,000): prices per
//      second on one thread, and the peak memory;
//   2. the same over a CSV four times as long: the peak memory must not grow with the series;
//   3. a sweep of 64 combinations over the N-price CSV on 1 thread and on all cores: prices per
//      second (combinations x prices / time), the scaling ratio (speedup / threads) and, since a
//      busy machine gives the threads less than a core each, the cores the sweep really obtained
//      (its CPU time / its wall time).
//   4. a walk-forward (14d:7d) over 90 days of 30-second prices with a sweep of 2 settings;
//   5. a Monte Carlo of 1000 paths over 30 days of 30-second prices (blocks of 60 returns).
// Each of 4 and 5 should take under 10 s on 4 cores (run it under taskset -c 0-3).
// The CSVs are a seeded walk with ETH-like volatility per 30-second step, written to a temporary
// directory that is removed afterwards.
//
//   bench_backtest [N]        all five
//   bench_backtest research   4 and 5 alone
//   bench_backtest memory [N] in memory, no process or file between: one configuration (10
//                             levels) stepping every price and passing quiet stretches at once,
//                             prices/s; a sweep of 64 combinations on 1 thread and on all usable
//                             cores (pin it with taskset), combination-prices/s per core, held
//                             in memory and streamed in shared batches; the CSV
//                             reader's MB/s; the peak memory
//   bench_backtest sweep [N]  the in-memory sweep of 64 combinations alone, passing quiet
//                             stretches, on 1 thread and on all usable cores (pin it with
//                             taskset -c 0-K to measure the scaling at K+1 cores)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/memory_runner.h"
#include "internal/backtest/research/sweep.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/series/csv_source.h"
#include "internal/series/sim_source.h"

extern char** environ;

namespace {

using namespace morva;

struct Measured {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the process
  long peakKiB = 0;
  int status = -1;
};

Measured runBinary(std::vector<std::string> args) {
  args.insert(args.begin(), MORVA_BACKTEST_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Measured m;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return m;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKiB = usage.ru_maxrss;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  m.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return m;
}

void writeCsv(const std::string& path, int64_t count) {
  series::SimOptions sim;
  sim.count = count;
  sim.seed = 42;
  sim.walk.volatility = 0.0006;  // about 3 % a day at one step per 30 seconds
  series::SimSource src(sim);
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("timestamp,price\n", f);
  std::vector<series::Tick> buf(1 << 14);
  for (;;) {
    auto n = src.Read(buf);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      std::string line = Sprintf("%d,%s\n", buf[i].at / 1'000'000'000,
                                 json::FormatNumber(buf[i].price));
      std::fputs(line.c_str(), f);
    }
  }
  std::fclose(f);
}

// Hands out a series held in memory, in the batches a file would give.
class MemorySource final : public series::PriceSource {
 public:
  explicit MemorySource(const std::vector<series::Tick>& ticks) : ticks_(ticks) {}
  Result<size_t> Read(std::span<series::Tick> out) override {
    size_t n = std::min(out.size(), ticks_.size() - pos_);
    std::copy_n(ticks_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  const std::vector<series::Tick>& ticks_;
  size_t pos_ = 0;
};

double secondsOf(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The replays of `combos` (GRID_LEVELS, GRID_SPACING_PERCENT) over `ticks` on `jobs` threads:
// as a sweep runs them over a series it holds, or `streamed` in batches shared by the threads,
// as it runs them over one it cannot hold (--from-db, a series over the cap).
double sweepSeconds(const std::vector<series::Tick>& ticks,
                    const std::vector<std::pair<int, double>>& combos, int jobs, bool everyPrice,
                    bool streamed = false) {
  std::vector<backtest::Replay> replays;
  for (auto [levels, spacing] : combos) {
    backtest::ReplayOptions o;
    o.settings.LevelCount = levels;
    o.settings.SpacingPercent = spacing;
    o.stepEveryPrice = everyPrice;
    replays.push_back(std::move(*backtest::Replay::Create(o)));
  }
  MemorySource src(ticks);
  if (streamed) return secondsOf([&] { (void)backtest::RunAll(src, replays, jobs); });
  return secondsOf([&] { (void)backtest::RunInMemory(ticks, replays, jobs); });
}

std::vector<series::Tick> simulated(int64_t n) {
  std::vector<series::Tick> ticks(static_cast<size_t>(n));
  series::SimOptions sim;
  sim.count = n;
  sim.seed = 42;
  sim.walk.volatility = 0.0006;
  series::SimSource src(sim);
  (void)src.Read(ticks);
  return ticks;
}

void printLoad(int cores) {
  std::printf("%d usable cores; load average now: ", cores);
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
    std::fclose(f);
  }
}

// The 64 combinations of the sweeps: 4 to 18 levels, 0.5 to 4 % apart.
std::vector<std::pair<int, double>> sweepCombos() {
  std::vector<std::pair<int, double>> combos;
  for (int levels = 4; levels <= 18; levels += 2) {
    for (double spacing = 0.5; spacing <= 4; spacing += 0.5) combos.emplace_back(levels, spacing);
  }
  return combos;
}

// One line of a sweep's rates on 1 thread and on `cores`, with the cores it really obtained.
void sweepLine(const std::vector<series::Tick>& ticks, int cores, bool every) {
  const auto combos = sweepCombos();
  const double work = static_cast<double>(combos.size()) * static_cast<double>(ticks.size());
  const double one = sweepSeconds(ticks, combos, 1, every);
  const double cpuBefore = cpuSeconds();
  const double all = sweepSeconds(ticks, combos, cores, every);
  // On a shared machine the threads get less than a core each: the CPU time says how many
  // cores the sweep really had.
  const double obtained = (cpuSeconds() - cpuBefore) / all;
  std::printf("sweep of %zu combinations, %s: 1 thread %.0f combination-prices/s; %d threads "
              "%.0f/s, %.0f per core, %.2f of linear (%.1f cores obtained)\n",
              combos.size(), every ? "every price stepped" : "quiet stretches passed", work / one,
              cores, work / all, work / all / cores, one / all / cores, obtained);
}

int sweepOnly(int64_t n) {
  const int cores = backtest::UsableCores();
  const auto ticks = simulated(n);
  printLoad(cores);
  const double secs = sweepSeconds(ticks, {{10, 2}}, 1, false);
  std::printf("one configuration, 10 levels, %lld prices in memory, quiet stretches passed: "
              "%.0f prices/s\n",
              static_cast<long long>(n), static_cast<double>(n) / secs);
  sweepLine(ticks, cores, false);
  return 0;
}

int memory(const std::filesystem::path& dir, int64_t n) {
  const int cores = backtest::UsableCores();
  const long before = peakKiB();
  const auto ticks = simulated(n);
  printLoad(cores);
  for (bool every : {true, false}) {
    const double secs = sweepSeconds(ticks, {{10, 2}}, 1, every);
    std::printf("one configuration, 10 levels, %lld prices in memory, %s: %.0f prices/s\n",
                static_cast<long long>(n), every ? "every price stepped" : "quiet stretches passed",
                static_cast<double>(n) / secs);
  }
  const auto combos = sweepCombos();
  const double work = static_cast<double>(combos.size()) * static_cast<double>(n);
  for (bool every : {true, false}) sweepLine(ticks, cores, every);
  {
    const double one = sweepSeconds(ticks, combos, 1, false, true);
    const double all = sweepSeconds(ticks, combos, cores, false, true);
    std::printf("the same streamed in shared batches: 1 thread %.0f combination-prices/s; %d "
                "threads %.0f/s, %.2f of linear\n",
                work / one, cores, work / all, one / all / cores);
  }
  const std::string csv = (dir / "memory.csv").string();
  writeCsv(csv, n);
  const double bytes = static_cast<double>(std::filesystem::file_size(csv));
  std::vector<series::Tick> buf(1 << 14);
  int64_t read = 0;
  const double secs = secondsOf([&] {
    auto src = series::CsvSource::Open(csv);
    if (!src) return;
    for (;;) {
      auto got = (*src)->Read(buf);
      if (!got || *got == 0) break;
      read += static_cast<int64_t>(*got);
    }
  });
  std::printf("CSV of %lld prices (%.1f MB) read at %.0f MB/s (%lld rows)\n",
              static_cast<long long>(n), bytes / 1e6, bytes / 1e6 / secs,
              static_cast<long long>(read));
  std::printf("peak memory: %ld KiB before the series, %ld KiB after everything (%.1f B/price "
              "above the start)\n",
              before, peakKiB(),
              static_cast<double>(peakKiB() - before) * 1024 / static_cast<double>(n));
  return 0;
}

}  // namespace

// Walk-forward and Monte Carlo at the sizes a user runs them; false when one failed.
bool research(const std::filesystem::path& dir, int cores) {
  constexpr int64_t kPerDay = 2880;  // 30-second prices
  const std::string quarter = (dir / "quarter.csv").string(), month = (dir / "month.csv").string();
  writeCsv(quarter, 90 * kPerDay + 1);
  writeCsv(month, 30 * kPerDay + 1);
  Measured wf = runBinary({"--csv", quarter, "--sweep", "GRID_SPACING_PERCENT=1:2:1",
                           "--walk-forward", "14d:7d", "--json"});
  Measured mc = runBinary({"--csv", month, "--monte-carlo", "1000", "--json"});
  for (const Measured* m : {&wf, &mc}) {
    if (m->status != 0) {
      std::fprintf(stderr, "a research run failed (status %d)\n", m->status);
      return false;
    }
  }
  auto verdict = [](const Measured& m) { return m.seconds < 10 ? "under 10 s" : "OVER 10 s"; };
  std::printf("walk-forward 14d:7d, 2 settings, 90 days of 30 s prices on %d cores: %.2f s (CPU "
              "%.2f s), peak %ld KiB: %s\n",
              cores, wf.seconds, wf.cpuSeconds, wf.peakKiB, verdict(wf));
  std::printf("Monte Carlo, 1000 paths of 30 days of 30 s prices on %d cores: %.2f s (CPU %.2f s, "
              "%.1f million path-prices/s), peak %ld KiB: %s\n",
              cores, mc.seconds, mc.cpuSeconds, 1000.0 * 30 * kPerDay / mc.seconds / 1e6,
              mc.peakKiB, verdict(mc));
  return true;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "sweep") {
    return sweepOnly(argc > 2 ? std::atoll(argv[2]) : 1'000'000);
  }
  if (argc > 1 && std::string(argv[1]) == "memory") {
    auto dir = std::filesystem::temp_directory_path() /
               ("bench-backtest-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int rc = memory(dir, argc > 2 ? std::atoll(argv[2]) : 1'000'000);
    std::filesystem::remove_all(dir);
    return rc;
  }
  const bool researchOnly = argc > 1 && std::string(argv[1]) == "research";
  const int64_t n = argc > 1 && !researchOnly ? std::atoll(argv[1]) : 1'000'000;
  const int cores = backtest::UsableCores();
  auto dir = std::filesystem::temp_directory_path() / ("bench-backtest-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (researchOnly) {
    bool ok = research(dir, cores);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  const std::string one = (dir / "one.csv").string(), four = (dir / "four.csv").string();
  writeCsv(one, n);
  writeCsv(four, 4 * n);

  // The service's defaults (10 levels, 2 %), with no cooldown so every price is a check.
  const std::vector<std::string> common = {"--set", "GRID_LEVELS=10", "--set",
                                           "POST_TRADE_COOLDOWN_SECONDS=0", "--json"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };
  Measured single = runBinary(with({"--csv", one}));
  Measured longer = runBinary(with({"--csv", four}));
  const std::vector<std::string> sweep = {"--csv", one, "--sweep", "GRID_LEVELS=4:18:2", "--sweep",
                                          "GRID_SPACING_PERCENT=0.5:4:0.5"};
  auto sweepOn = [&](int jobs) {
    auto args = with(sweep);
    args.push_back("--jobs");
    args.push_back(std::to_string(jobs));
    return runBinary(args);
  };
  Measured serial = sweepOn(1);
  Measured parallel = sweepOn(cores);

  for (const Measured* m : {&single, &longer, &serial, &parallel}) {
    if (m->status != 0) {
      std::fprintf(stderr, "a run failed (status %d)\n", m->status);
      std::filesystem::remove_all(dir);
      return 1;
    }
  }
  const double combos = 64;
  std::printf("one configuration, 10 levels, %lld prices from CSV: %.0f prices/s, peak %ld KiB\n",
              static_cast<long long>(n), static_cast<double>(n) / single.seconds, single.peakKiB);
  std::printf("the same, %lld prices: %.0f prices/s, peak %ld KiB (%.2fx the shorter run)\n",
              static_cast<long long>(4 * n), static_cast<double>(4 * n) / longer.seconds,
              longer.peakKiB, static_cast<double>(longer.peakKiB) / static_cast<double>(single.peakKiB));
  double serialRate = combos * static_cast<double>(n) / serial.seconds;
  double parallelRate = combos * static_cast<double>(n) / parallel.seconds;
  std::printf("sweep of 64 combinations, 1 thread: %.0f prices/s (%.2f s), peak %ld KiB\n",
              serialRate, serial.seconds, serial.peakKiB);
  std::printf("sweep of 64 combinations, %d threads: %.0f prices/s (%.2f s), peak %ld KiB\n", cores,
              parallelRate, parallel.seconds, parallel.peakKiB);
  std::printf("scaling: %.2fx on %d threads = %.2f of the threads used\n",
              parallelRate / serialRate, cores, parallelRate / serialRate / cores);
  // On a machine shared with other work the threads get less than a core each; the CPU time
  // says how many cores the sweep really had.
  double obtained = parallel.cpuSeconds / parallel.seconds;
  std::printf("cores obtained by the %d-thread sweep: %.2f (CPU %.2f s in %.2f s); "
              "speedup per core obtained: %.2f\n",
              cores, obtained, parallel.cpuSeconds, parallel.seconds,
              parallelRate / serialRate / obtained);
  bool ok = research(dir, cores);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
