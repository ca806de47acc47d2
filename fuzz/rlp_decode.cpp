// RLP and signed type-2 transactions read from arbitrary bytes. Decoding is canonical, so
// whatever is accepted encodes back to exactly the input.
#include "fuzz/check.h"
#include "internal/chain/rlp.h"
#include "internal/chain/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::chain;
  ByteView input(data, size);
  if (auto item = rlp::Decode(input); item) {
    MORVA_FUZZ_CHECK(rlp::Encode(*item) == Bytes(input.begin(), input.end()), "rlp decodes only canonical input");
  }
  if (auto tx = DecodeSigned(input); tx) {
    MORVA_FUZZ_CHECK(Assemble(tx->tx, tx->signature).raw == Bytes(input.begin(), input.end()),
                     "a decoded transaction assembles to its bytes");
  }
  return 0;
}
