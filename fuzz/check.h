// What a fuzz target asserts beyond "no crash and no sanitizer report": a broken property aborts
// with its description, so libFuzzer keeps the input like any other crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define MORVA_FUZZ_CHECK(cond, what)                                           \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "property broken: %s (%s)\n", what, #cond);         \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace morva::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace morva::fuzz
