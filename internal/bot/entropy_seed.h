// The seed of the live bot's slippage source: different in every process, so two runs never
// simulate the same slippage sequence. The trading core itself only ever takes a seeded source.
#pragma once

#include <cstdint>

namespace morva::bot {

// System entropy mixed with the clock and the pid.
uint64_t EntropySeed();

}  // namespace morva::bot
