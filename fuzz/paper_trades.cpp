// The stored paper-trade list's decoder on arbitrary text: never a crash, and what it keeps
// must be written back and read again unchanged (each save writes the list it read).
#include "fuzz/check.h"
#include "internal/engine/wallet.h"

using namespace morva::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PaperTradeList list = ReadPaperTrades(morva::fuzz::Text(data, size));
  if (list.problem) MORVA_FUZZ_CHECK(!list.problem->message().empty(), "a problem says what");
  PaperTradeList back = ReadPaperTrades(EncodePaperTrades(list.trades));
  MORVA_FUZZ_CHECK(!back.problem, "a written list reads without a problem");
  MORVA_FUZZ_CHECK(back.trades == list.trades, "a trade list reads back as it was written");
  return 0;
}
