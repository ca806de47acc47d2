// The one seeded pseudo-random source of the tree: the trading core's slippage, the simulated
// walks and the resampling of a backtest all draw from it. Built on mt19937_64, whose output the
// C++ standard fixes bit for bit, with our own conversions to doubles and our own normal
// deviates (the standard library's distributions differ between vendors), so a seed gives the
// same numbers on every platform. Not thread-safe: one user at a time.
#pragma once

#include <cstdint>
#include <random>

namespace morva {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}

  // Uniform on [0, 1): the top 53 bits as a double, exactly; 1.0 itself never comes out.
  double Uniform();
  // Standard normal deviate (Box-Muller, both halves used), from uniforms on the open interval
  // (0, 1), so the logarithm it takes is always finite.
  double Normal();
  // As if Uniform() were called `draws` times.
  void Discard(uint64_t draws) { engine_.discard(draws); }

 private:
  double openUniform();

  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0;
};

}  // namespace morva
