// What the REST API counts: requests by route and status code, and their durations by route.
// Every route label is given up front, so counting a request takes no lock and builds nothing:
// a few relaxed atomic adds into the tally of its thread, which the API's I/O loops do not share.
// The tallies are summed into the Prometheus series each time the registry renders, and a series
// appears there once it has counted something.
//
// Thread safety: Observe may be called from any thread, concurrently with rendering.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/metrics/metrics.h"

namespace morva::metrics {

class ApiMetrics {
 public:
  // `routes`: every label Observe will be given (route patterns and the API's fixed labels
  // such as "unmatched" and "options", never a raw path).
  ApiMetrics(Registry& registry, const std::vector<std::string_view>& routes);
  ~ApiMetrics();
  ApiMetrics(const ApiMetrics&) = delete;
  ApiMetrics& operator=(const ApiMetrics&) = delete;

  // A label that was not given is not counted.
  void Observe(std::string_view route, unsigned status, std::chrono::nanoseconds took);

 private:
  struct Tallies;
  std::shared_ptr<Tallies> tallies_;  // shared with the registry's rendering
};

}  // namespace morva::metrics
