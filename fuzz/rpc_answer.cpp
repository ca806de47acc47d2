// A node's JSON-RPC answers on arbitrary bodies: the envelope, then the result read as a receipt
// (with its logs), a block and a fee history. Never a crash; what is accepted keeps its bounds.
#include "fuzz/check.h"
#include "internal/chain/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::chain;
  RpcOptions options;
  auto answer = DecodeAnswer(morva::fuzz::Text(data, size), 1, options);
  if (!answer) {
    MORVA_FUZZ_CHECK(!answer.error().message().empty(), "a rejected answer says why");
    if (answer.error().rpc && answer.error().rpc->revert_reason)
      MORVA_FUZZ_CHECK(answer.error().rpc->data.has_value(), "a revert reason comes from revert data");
    return 0;
  }
  if (auto receipt = DecodeReceipt(*answer); receipt && receipt->has_value()) {
    MORVA_FUZZ_CHECK((*receipt)->status <= 1, "a receipt's status is 0 or 1");
    for (const auto& log : (*receipt)->logs) MORVA_FUZZ_CHECK(log.topics.size() <= 4, "a log has at most 4 topics");
  }
  (void)DecodeBlock(*answer);
  if (auto fees = DecodeFeeHistory(*answer); fees)
    MORVA_FUZZ_CHECK(fees->gas_used_ratio.size() <= 1024, "a fee history is bounded");
  return 0;
}
