// Four 64-bit lanes in one 256-bit register, as GCC's vector extensions write them: the packed
// compares of the hot scans (the trigger scan, the quiet stretches' figures). Comparisons give
// lanes of all ones or all zeros; the code that uses them keeps a scalar path beside them.
#pragma once

#include <cstdint>

namespace morva::packed {

using Doubles = double __attribute__((vector_size(32)));
using Words = uint64_t __attribute__((vector_size(32)));

// Every lane set.
[[gnu::always_inline]] inline bool All(const Words& w) { return (w[0] & w[1] & w[2] & w[3]) != 0; }

}  // namespace morva::packed
