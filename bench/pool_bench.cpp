// The connection pool alone under load, for comparing changes to it: THREADS threads (default
// 20, the API's worker count) run the statement behind /v1/prices/latest through one pool for
// SECONDS seconds (default 5), then the queries per second are printed.
//
//   bench_pool DSN [SECONDS] [THREADS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/db/pool.h"
#include "internal/models/columns.h"

// The statement every worker repeats: the latest price, a whole row.
constexpr std::string_view kLatestPrice =
    morva::models::Sql<"SELECT ", morva::models::kPriceColumns,
                       " FROM price_history ORDER BY timestamp DESC LIMIT 1">;

int main(int argc, char** argv) {
  using namespace morva;
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DSN [SECONDS] [THREADS]\n", argv[0]);
    return 2;
  }
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int threads = argc > 3 ? std::atoi(argv[3]) : 20;
  auto config = db::ParsePoolConfig(argv[1]);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  config->max_conns = threads;
  auto pool = db::Pool::Open(Context::Background(), *config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      int64_t n = 0;
      int64_t bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        auto row = (*pool)->QueryRow(ctx, kLatestPrice);
        cancel();
        if (row) {
          ++n;
        } else {
          ++bad;
        }
      }
      done += n;
      failed += bad;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("queries/s %.0f  failed %lld\n", static_cast<double>(done.load()) / elapsed,
              static_cast<long long>(failed.load()));
  (*pool)->Close();
  return failed.load() == 0 ? 0 : 1;
}
