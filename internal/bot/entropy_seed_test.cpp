/*
 * Expects two seeds drawn in one process, sharing its pid, to differ.
 */
#include "internal/bot/entropy_seed.h"

#include <gtest/gtest.h>

namespace morva::bot {
namespace {

TEST(EntropySeedTest, DiffersFromCallToCall) { EXPECT_NE(EntropySeed(), EntropySeed()); }

}  // namespace
}  // namespace morva::bot
