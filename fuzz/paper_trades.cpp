// The stored paper-trade list's decoder on arbitrary text: never a crash, and what it keeps
// must be written back and read again unchanged (each save writes the list it read).
#include "fuzz/check.h"
#include "internal/engine/wallet.h"

using namespace morva::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PaperTrade> trades = DecodePaperTrades(morva::fuzz::Text(data, size));
  std::vector<PaperTrade> back = DecodePaperTrades(EncodePaperTrades(trades));
  MORVA_FUZZ_CHECK(back == trades, "a trade list reads back as it was written");
  return 0;
}
