// ABI results, events and revert data from arbitrary bytes. The first byte picks how many
// 32-byte topics precede an event's data; the rest is also read whole as call results.
#include "fuzz/check.h"
#include "internal/chain/abi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::chain;
  ByteView input(data, size);
  if (auto values = abi::DecodeUint256Array(input); values)
    MORVA_FUZZ_CHECK(input.size() == (values->size() + 2) * 32, "an array result is exactly its words");
  if (abi::DecodeUint256(input)) MORVA_FUZZ_CHECK(input.size() == 32, "a uint256 result is one word");
  (void)abi::DecodeDecimals(input);
  if (auto reason = abi::DecodeRevertReason(input); reason)
    MORVA_FUZZ_CHECK(reason->size() <= 4 * 1024 + 3, "a revert reason is cut to a log line's size");

  if (size == 0) return 0;
  abi::EventLog log;
  size_t topics = data[0] % 5;
  ByteView rest = input.subspan(1);
  for (size_t i = 0; i < topics && rest.size() >= 32; ++i) {
    Hash h;
    std::copy(rest.begin(), rest.begin() + 32, h.begin());
    log.topics.push_back(h);
    rest = rest.subspan(32);
  }
  log.data.assign(rest.begin(), rest.end());
  if (abi::DecodeSwap(log)) MORVA_FUZZ_CHECK(log.data.size() == 128, "a Swap event has four words of data");
  (void)abi::DecodeSync(log);
  return 0;
}
