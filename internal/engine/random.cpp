#include "internal/engine/random.h"

namespace morva::engine {

double SeededRandom::Uniform() {
  // The top 53 bits make a double in [0, 1) exactly; 1.0 itself can never come out.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

}  // namespace morva::engine
