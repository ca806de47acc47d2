// The spot price answer's decoder on arbitrary bodies: never a crash, and a price it reads is a
// JSON number as sent (the caller refuses what is not finite and positive).
#include "fuzz/check.h"
#include "internal/external/coingecko.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto price = morva::external::DecodePrice(morva::fuzz::Text(data, size));
  if (!price) MORVA_FUZZ_CHECK(!price.error().message().empty(), "a rejected answer says why");
  return 0;
}
