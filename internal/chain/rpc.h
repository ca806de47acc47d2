// A JSON-RPC 2.0 client for an Ethereum node, over the service's HTTP client. One HTTP exchange
// per call, no retries (the caller decides what a failure means), every call bound to its
// Context and to the client's time limit. Answers are size-capped and depth-limited before they
// are parsed, and quantities are read as 256-bit integers, never doubles.
//
// The endpoint address often carries an API key in its path or query, so it never appears in an
// error; Redacted() gives a form fit for a log line. Redirects are never followed, so the key
// never reaches another host.
//
// A failed call is a CallError: its `error` is the text to print ("eth_estimateGas: execution
// reverted: UniswapV2Router: EXCESSIVE_INPUT_AMOUNT") and, when the node answered with a
// JSON-RPC error, `rpc` keeps its code, message and data. A receipt or block that the node does
// not have is not an error: those calls return an empty optional.
//
// Safe to use from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/chain/abi.h"
#include "internal/chain/address.h"
#include "internal/chain/bytes.h"
#include "internal/chain/quantity.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"

namespace morva::chain {

// The error member of a JSON-RPC answer.
struct RpcError {
  int64_t code = 0;
  std::string message;        // the node's text, control characters escaped
  std::optional<Bytes> data;  // revert data, when the node gave hex
  // Error(string)'s text or Panic(uint256)'s description, decoded from `data`.
  std::optional<std::string> revert_reason;
};

struct CallError {
  Error error;
  std::optional<RpcError> rpc;  // set when the node answered with a JSON-RPC error

  const std::string& message() const { return error.message(); }
  bool Is(const Error& target) const { return error.Is(target); }
  // So MORVA_TRY and Fail() hand it on where a plain Error is expected.
  operator const Error&() const { return error; }
};

template <typename T>
using RpcResult = std::expected<T, CallError>;

// A block parameter: "latest", "pending", ... or a number.
class BlockTag {
 public:
  static BlockTag Latest() { return BlockTag("latest"); }
  static BlockTag Pending() { return BlockTag("pending"); }
  static BlockTag Safe() { return BlockTag("safe"); }
  static BlockTag Finalized() { return BlockTag("finalized"); }
  static BlockTag Number(uint64_t number) { return BlockTag(FormatQuantity(number)); }
  const std::string& text() const { return text_; }

 private:
  explicit BlockTag(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The transaction fields of eth_call and eth_estimateGas; unset ones are left out.
struct CallRequest {
  std::optional<Address> from = {};
  std::optional<Address> to = {};
  std::optional<U256> value = {};
  Bytes data = {};
  std::optional<uint64_t> gas = {};
};

struct Receipt {
  Hash transaction_hash{};
  uint64_t status = 0;  // 1 success, 0 reverted
  uint64_t block_number = 0;
  Hash block_hash{};
  uint64_t gas_used = 0;
  U256 effective_gas_price = 0;  // wei per gas actually paid
  std::vector<abi::EventLog> logs;

  bool succeeded() const { return status == 1; }
};

struct Block {
  uint64_t number = 0;
  std::optional<Hash> hash;             // none for the pending block
  std::optional<U256> base_fee_per_gas;  // none before London
  uint64_t timestamp = 0;                // Unix seconds
};

struct FeeHistory {
  uint64_t oldest_block = 0;
  std::vector<U256> base_fee_per_gas;  // one more than the blocks: the next block's base fee last
  std::vector<double> gas_used_ratio;
  std::vector<std::vector<U256>> reward;  // per block, one per requested percentile
};

struct RpcOptions {
  // Limit of one call, connecting and the whole answer included.
  std::chrono::milliseconds timeout{10000};
  // Larger answers are refused; nesting is bounded by the JSON parser's own limit.
  size_t max_answer_bytes = 4 * 1024 * 1024;
};

class RpcClient {
 public:
  explicit RpcClient(std::string endpoint, RpcOptions options = {});

  RpcResult<uint64_t> ChainId(const Context& ctx) const;
  RpcResult<uint64_t> BlockNumber(const Context& ctx) const;
  RpcResult<uint64_t> GetTransactionCount(const Context& ctx, const Address& account, const BlockTag& block) const;
  RpcResult<U256> GetBalance(const Context& ctx, const Address& account, const BlockTag& block) const;
  // The call's return data; a revert is a CallError with its reason.
  RpcResult<Bytes> Call(const Context& ctx, const CallRequest& call, const BlockTag& block) const;
  RpcResult<uint64_t> EstimateGas(const Context& ctx, const CallRequest& call) const;
  RpcResult<FeeHistory> GetFeeHistory(const Context& ctx, uint64_t block_count, const BlockTag& newest,
                                      const std::vector<double>& reward_percentiles) const;
  RpcResult<U256> MaxPriorityFeePerGas(const Context& ctx) const;
  // The hash the node reports for the broadcast transaction.
  RpcResult<Hash> SendRawTransaction(const Context& ctx, ByteView raw) const;
  // Empty while the transaction is not mined (or unknown to the node).
  RpcResult<std::optional<Receipt>> GetTransactionReceipt(const Context& ctx, const Hash& tx_hash) const;
  // Empty when the node has no such block.
  RpcResult<std::optional<Block>> GetBlockByNumber(const Context& ctx, const BlockTag& block) const;

  // One call of any method; `params` is a JSON array. The answer's "result" member.
  RpcResult<json::Value> Request(const Context& ctx, std::string_view method, json::Value params) const;

  // The endpoint as it may be logged: scheme, host and port, without credentials, path or query.
  std::string Redacted() const;

 private:
  std::string endpoint_;
  RpcOptions options_;
  http::Client http_;
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
};

// Scheme, host and port of a URL ("https://mainnet.example.com"); "(unparsable address)" when
// there is none to show.
std::string RedactEndpoint(std::string_view url);

// The decoders of the calls above, public for their tests and the fuzz targets. Each reads the
// "result" member (an answer's error is the caller's concern).
//
// The body of an answer to request `id`: its "result", or its error as a CallError.
RpcResult<json::Value> DecodeAnswer(std::string_view body, uint64_t id, const RpcOptions& options);
Result<std::optional<Receipt>> DecodeReceipt(const json::Value& result);
Result<std::optional<Block>> DecodeBlock(const json::Value& result);
Result<FeeHistory> DecodeFeeHistory(const json::Value& result);
Result<abi::EventLog> DecodeLog(const json::Value& log);

}  // namespace morva::chain
