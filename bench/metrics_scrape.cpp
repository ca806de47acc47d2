// What scraping /metrics costs the trading loop: the whole service (built binary, market
// simulator, a throwaway PostgreSQL) checks the price every second; it runs 10 s quiet, 10 s under
// 1,000 GET /metrics a second (4 keep-alive connections, 250 a second each, paced), and 10 s quiet
// again. For each window it prints the price checks' schedule (the gaps between recorded prices,
// against the 1 s period), the mean spot-price fetch time from the service's own histogram, and
// the service's CPU time; for the load, the answers and their latency. Run it inside a network
// namespace of its own (it takes port 3001):
//
//   unshare -n bash -c 'ip link set lo up; build/bench/bench_metrics_scrape'
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/raw_http_client.h"
#include "internal/testing/metrics_text.h"
#include "tests/e2e/harness.h"

namespace {

using namespace morva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 10s;
constexpr int kConnections = 4;
constexpr auto kPerConnectionPeriod = 4ms;  // 250 a second on each of 4: 1,000 a second

struct Load {
  std::atomic<long> answered{0};
  std::atomic<long> errors{0};
  std::vector<double> latencies_ms;  // filled after the threads end
};

// Paced keep-alive scrapes for `length`; each connection keeps its own schedule.
void Scrape(Load& load, Clock::duration length) {
  std::vector<std::vector<double>> per(kConnections);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      auto client = std::make_unique<api::testclient::RawClient>(3001);
      for (long i = 0;; ++i) {
        const auto due = start + i * kPerConnectionPeriod;
        if (due - start >= length) return;
        std::this_thread::sleep_until(due);
        const auto sent = Clock::now();
        std::optional<api::testclient::HttpResult> answer;
        if (client->Get("/metrics")) answer = client->ReadResponse();
        if (!answer || answer->status != 200) {
          ++load.errors;
          client = std::make_unique<api::testclient::RawClient>(3001);
          continue;
        }
        ++load.answered;
        per[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& v : per) load.latencies_ms.insert(load.latencies_ms.end(), v.begin(), v.end());
  std::sort(load.latencies_ms.begin(), load.latencies_ms.end());
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// User plus system CPU time of `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Snapshot {
  double fetch_sum = 0, fetch_count = 0, checks = 0, cpu = 0;
  double db_now = 0;  // the database's clock, Unix seconds
};

Snapshot Take(pid_t pid) {
  Snapshot s;
  auto answer = e2e::ApiGet("/metrics");
  if (answer && answer->status == 200) {
    s.fetch_sum = morva::testing::MetricSample(answer->body, "morva_price_fetch_duration_seconds_sum").value_or(0);
    s.fetch_count = morva::testing::MetricSample(answer->body, "morva_price_fetch_duration_seconds_count").value_or(0);
    s.checks = morva::testing::MetricSample(answer->body, "morva_price_checks_total").value_or(0);
  }
  s.cpu = CpuSeconds(pid);
  auto now = e2e::QueryRows("SELECT extract(epoch FROM clock_timestamp()) AS t", "n");
  if (now && !now->empty()) s.db_now = (*now)[0]["t"].get<double>();
  return s;
}

// One window's line: the gaps between the prices recorded in it, the fetch time and the CPU.
void Report(const char* name, const Snapshot& a, const Snapshot& b) {
  auto rows = e2e::QueryRows(
      "SELECT extract(epoch FROM timestamp) AS t FROM price_history WHERE timestamp >= "
      "to_timestamp(" + std::to_string(a.db_now) + ") AND timestamp < to_timestamp(" +
          std::to_string(b.db_now) + ") ORDER BY timestamp",
      "n");
  std::vector<double> off_ms;
  if (rows) {
    for (size_t i = 1; i < rows->size(); ++i) {
      double gap = (*rows)[i]["t"].get<double>() - (*rows)[i - 1]["t"].get<double>();
      off_ms.push_back(std::abs(gap - 1.0) * 1000);
    }
  }
  double mean_off = 0, max_off = 0;
  for (double d : off_ms) {
    mean_off += d / static_cast<double>(off_ms.size());
    max_off = std::max(max_off, d);
  }
  double fetches = b.fetch_count - a.fetch_count;
  std::printf("%-22s %3.0f checks, gap from 1 s: mean %.2f ms, max %.2f ms; fetch mean %.3f ms; "
              "service CPU %.1f %%\n",
              name, b.checks - a.checks, mean_off, max_off,
              fetches > 0 ? (b.fetch_sum - a.fetch_sum) / fetches * 1000 : 0.0,
              (b.cpu - a.cpu) / std::chrono::duration<double>(kWindow).count() * 100);
}

}  // namespace

int main() {
  auto& db = morva::testing::TestDatabase::Get();
  if (!db.Pool()) {
    std::fprintf(stderr, "bench: no database\n");
    return 1;
  }
  e2e::TempDir workdir;
  // A flat price: nothing trades, every check is a fetch, a record and a status report.
  auto sim = e2e::MarketSim::Start({"--script", "2000"});
  if (!sim) {
    std::fprintf(stderr, "bench: %s\n", sim.error().message().c_str());
    return 1;
  }
  auto service = e2e::StartService(e2e::ServiceEnv(db, **sim), workdir.path());
  if (!service || !e2e::WaitForApi(e2e::kStartTimeout)) {
    std::fprintf(stderr, "bench: the service did not start\n");
    return 1;
  }
  const pid_t pid = (*service)->pid();
  std::this_thread::sleep_for(3s);

  std::printf("== /metrics scrapes against the price checks (1 s period), %lld s per window\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()));
  Snapshot s0 = Take(pid);
  std::this_thread::sleep_for(kWindow);
  Snapshot s1 = Take(pid);
  Load load;
  Scrape(load, kWindow);
  Snapshot s2 = Take(pid);
  std::this_thread::sleep_for(kWindow);
  Snapshot s3 = Take(pid);

  Report("quiet", s0, s1);
  Report("1000 scrapes/s", s1, s2);
  Report("quiet again", s2, s3);
  std::printf("%-22s %ld answered (%.0f/s), %ld errors, latency p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms; %zu bytes each\n",
              "scrapes", load.answered.load(),
              static_cast<double>(load.answered.load()) / std::chrono::duration<double>(kWindow).count(),
              load.errors.load(), Percentile(load.latencies_ms, 0.5),
              Percentile(load.latencies_ms, 0.99),
              load.latencies_ms.empty() ? 0.0 : load.latencies_ms.back(),
              e2e::ApiGet("/metrics").value_or(e2e::ApiAnswer{}).body.size());
  e2e::Terminate(**service);
  return 0;
}
