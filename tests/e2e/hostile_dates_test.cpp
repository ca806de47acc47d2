// Whole-service tests: hostile dates.
#include <gtest/gtest.h>
