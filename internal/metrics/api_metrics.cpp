#include "internal/metrics/api_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace morva::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;

// Cached answers take well under a millisecond, store calls a few, a slow query seconds.
const Histogram::BucketBoundaries kApiBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                 0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                 1,      2.5,     5,      10};
constexpr size_t kBuckets = 16 + 1;  // the boundaries and +Inf
// Tallies per route: as many as the API has I/O threads at most, so each loop has its own.
constexpr size_t kShards = 16;
// The distinct status codes counted per route; a route answers a handful. Requests with a code
// past these are counted in the durations only.
constexpr size_t kCodeSlots = 16;

// Each thread adds into one shard, chosen once, so loops do not bounce a cache line between them.
size_t shardOfThisThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

struct alignas(64) Shard {
  std::array<std::atomic<uint64_t>, kCodeSlots> codes{};
  std::array<std::atomic<uint64_t>, kBuckets> buckets{};
  std::atomic<uint64_t> nanos{0};
};

}  // namespace

struct ApiMetrics::Tallies {
  struct Route {
    std::string label;
    // The code each slot counts; 0 while the slot is free. Taken once, never given back.
    std::array<std::atomic<unsigned>, kCodeSlots> code_of{};
    std::array<Shard, kShards> shards;
    // The Prometheus series, made on the first rendering that has something for them.
    Histogram* seconds = nullptr;                  // guarded by render_mu
    std::array<Counter*, kCodeSlots> requests{};   // guarded by render_mu
  };

  Tallies(Family<Counter>& requests, Family<Histogram>& seconds,
          const std::vector<std::string_view>& labels)
      : requests_family(requests), seconds_family(seconds), routes(labels.size()) {
    for (size_t i = 0; i < labels.size(); ++i) {
      routes[i].label = std::string(labels[i]);
      index.emplace(routes[i].label, i);
    }
  }

  Route* find(std::string_view label) {
    auto it = index.find(label);
    return it == index.end() ? nullptr : &routes[it->second];
  }

  // The slot counting `status` on `route`, taken now when it is new; nullptr when all are taken.
  static std::atomic<uint64_t>* codeSlot(Route& route, Shard& shard, unsigned status) {
    for (size_t i = 0; i < kCodeSlots; ++i) {
      unsigned code = route.code_of[i].load(std::memory_order_acquire);
      if (code == 0) {
        unsigned expected = 0;
        if (route.code_of[i].compare_exchange_strong(expected, status,
                                                     std::memory_order_acq_rel)) {
          return &shard.codes[i];
        }
        code = expected;  // taken meanwhile, maybe for this very code
      }
      if (code == status) return &shard.codes[i];
    }
    return nullptr;
  }

  // Moves what the shards counted since the last rendering into the Prometheus series.
  void Render() {
    std::lock_guard lock(render_mu);
    for (Route& route : routes) {
      std::vector<double> buckets(kBuckets, 0);
      std::array<uint64_t, kCodeSlots> codes{};
      uint64_t nanos = 0;
      uint64_t observed = 0;
      for (Shard& shard : route.shards) {
        for (size_t b = 0; b < kBuckets; ++b) {
          uint64_t n = shard.buckets[b].exchange(0, std::memory_order_relaxed);
          buckets[b] += static_cast<double>(n);
          observed += n;
        }
        for (size_t c = 0; c < kCodeSlots; ++c) {
          codes[c] += shard.codes[c].exchange(0, std::memory_order_relaxed);
        }
        nanos += shard.nanos.exchange(0, std::memory_order_relaxed);
      }
      if (observed > 0) {
        if (route.seconds == nullptr) {
          route.seconds = &seconds_family.Add({{"route", route.label}}, kApiBuckets);
        }
        route.seconds->ObserveMultiple(buckets, static_cast<double>(nanos) / 1e9);
      }
      for (size_t c = 0; c < kCodeSlots; ++c) {
        if (codes[c] == 0) continue;
        Counter*& counter = route.requests[c];
        if (counter == nullptr) {
          unsigned code = route.code_of[c].load(std::memory_order_acquire);
          counter = &requests_family.Add({{"route", route.label}, {"code", std::to_string(code)}});
        }
        counter->Increment(static_cast<double>(codes[c]));
      }
    }
  }

  // Lets a route be found by its string_view without building a string per request.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Family<Counter>& requests_family;
  Family<Histogram>& seconds_family;
  std::vector<Route> routes;  // fixed at construction
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index;  // fixed likewise
  std::mutex render_mu;  // renderings only; Observe never takes it
};

ApiMetrics::ApiMetrics(Registry& registry, const std::vector<std::string_view>& routes)
    : tallies_(std::make_shared<Tallies>(
          prometheus::BuildCounter()
              .Name("morva_api_requests_total")
              .Help("REST API requests answered, by route pattern and status code")
              .Register(registry.families()),
          prometheus::BuildHistogram()
              .Name("morva_api_request_duration_seconds")
              .Help("Time from a request read to its answer ready, by route pattern")
              .Register(registry.families()),
          routes)) {
  registry.BeforeRender([tallies = tallies_] { tallies->Render(); });
}

ApiMetrics::~ApiMetrics() = default;

void ApiMetrics::Observe(std::string_view route, unsigned status, std::chrono::nanoseconds took) {
  Tallies::Route* r = tallies_->find(route);
  if (r == nullptr) return;
  Shard& shard = r->shards[shardOfThisThread()];
  if (std::atomic<uint64_t>* code = Tallies::codeSlot(*r, shard, status)) {
    code->fetch_add(1, std::memory_order_relaxed);
  }
  // The bucket Prometheus' own histogram picks: the first bound at or above the value.
  const double seconds = std::chrono::duration<double>(took).count();
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kApiBuckets.begin(), kApiBuckets.end(), seconds) - kApiBuckets.begin());
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.nanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())),
                        std::memory_order_relaxed);
}

}  // namespace morva::metrics
