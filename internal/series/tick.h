// A price series read in batches: whatever the origin (a file, the service's history, a simulated
// walk), the replay sees prices in time order, a batch at a time, so a long series never has to
// be held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/platform/error.h"

namespace morva::series {

// One price of the series at its own time (Unix nanoseconds).
struct Tick {
  int64_t at = 0;
  double price = 0;
};

class PriceSource {
 public:
  virtual ~PriceSource() = default;
  // Fills `out` from its start with the next prices, as many as fit; 0 once the series has
  // ended. Not thread-safe.
  virtual Result<size_t> Read(std::span<Tick> out) = 0;
  // The prices not read yet, when the source holds them in memory already (a mapped copy), for
  // its user to read in place; valid as long as the source lives. None otherwise.
  virtual std::optional<std::span<const Tick>> Held() { return std::nullopt; }
};

}  // namespace morva::series
