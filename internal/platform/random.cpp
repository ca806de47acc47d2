#include "internal/platform/random.h"

#include <cmath>
#include <numbers>

namespace morva {

double Random::Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

double Random::openUniform() {
  // 53 random bits centred in their cell: the result lies strictly between 0 and 1.
  return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53;
}

double Random::Normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double radius = std::sqrt(-2.0 * std::log(openUniform()));
  double angle = 2.0 * std::numbers::pi * openUniform();
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return radius * std::cos(angle);
}

}  // namespace morva
