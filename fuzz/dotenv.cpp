// The .env reader on arbitrary file text: every entry it accepts must have a variable's name.
#include "fuzz/check.h"
#include "internal/platform/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = morva::dotenv::Parse(morva::fuzz::Text(data, size));
  if (!entries) {
    MORVA_FUZZ_CHECK(!entries.error().message().empty(), "a rejected file says why");
    return 0;
  }
  for (const auto& [key, value] : *entries) {
    // The environment has no empty name nor one with '='; a NUL would cut the name short.
    MORVA_FUZZ_CHECK(!key.empty() && key.find_first_of(std::string_view("=\0 \t\r\n", 6)) ==
                                         std::string::npos,
                     "a key is a variable name");
  }
  return 0;
}
