// Whole-service tests: hostile state.
#include <gtest/gtest.h>
