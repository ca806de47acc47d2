#include "internal/engine/random.h"

#include <chrono>
#include <iterator>

#include <unistd.h>

namespace morva::engine {

double SeededRandom::Uniform() {
  // The top 53 bits make a double in [0, 1) exactly; 1.0 itself can never come out.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

uint64_t EntropySeed() {
  // Mixed with the clock and the pid, so two processes never replay the same slippage sequence
  // even if the entropy source is weak.
  std::random_device rd;
  std::seed_seq seq{static_cast<uint64_t>(rd()), static_cast<uint64_t>(rd()),
                    static_cast<uint64_t>(
                        std::chrono::high_resolution_clock::now().time_since_epoch().count()),
                    static_cast<uint64_t>(::getpid())};
  uint32_t words[2];
  seq.generate(std::begin(words), std::end(words));
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

}  // namespace morva::engine
