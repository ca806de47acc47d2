#include "internal/bot/entropy_seed.h"

#include <unistd.h>

#include <chrono>
#include <iterator>
#include <random>

namespace morva::bot {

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

}  // namespace morva::bot
