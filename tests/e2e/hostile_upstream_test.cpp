// Whole-service tests: hostile upstream.
#include <gtest/gtest.h>
