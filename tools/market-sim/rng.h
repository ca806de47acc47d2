// Seeded pseudo-random source for the simulated market. Built on mt19937_64, whose output the
// C++ standard fixes bit for bit, with our own normal deviates (the standard library's
// distributions differ between vendors), so a seed gives the same path on every platform.
#pragma once

#include <cstdint>
#include <random>

namespace morva::marketsim {

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}

  // Uniform on the open interval (0, 1): never 0, so log() of it is always finite.
  double Uniform();
  // Standard normal deviate (Box-Muller, both halves used).
  double Normal();

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0;
};

}  // namespace morva::marketsim
