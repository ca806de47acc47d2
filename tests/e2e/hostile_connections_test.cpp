// Whole-service tests: hostile connections.
#include <gtest/gtest.h>
