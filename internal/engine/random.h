// Where the trading core's randomness (the simulated slippage) comes from. The core never draws a
// number of its own: the live bot hands it a source seeded from the system's entropy, a replay a
// source with a fixed seed, so that a replay repeats exactly. The seed comes from its user.
#pragma once

#include <cstdint>

#include "internal/platform/random.h"

namespace morva::engine {

// A uniform source on [0, 1). Not thread-safe: one user at a time.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double Uniform() = 0;
};

// The tree's seeded source (morva::Random) as the core draws from it: the same seed gives the
// same sequence on every machine.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : random_(seed) {}
  double Uniform() override { return random_.Uniform(); }
  // As if Uniform() were called `draws` times.
  void Discard(uint64_t draws) { random_.Discard(draws); }

 private:
  Random random_;
};

}  // namespace morva::engine
