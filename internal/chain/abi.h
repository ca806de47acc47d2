// Contract ABI for the calls the service makes: the Uniswap V2 Router02 swaps and quotes, the
// ERC-20 balance, allowance, approval and decimals, and the decoding of their results, of the
// pair's Swap and Sync events and of revert data. Decoders are strict about lengths, offsets
// and padding, since their input comes from a node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/chain/address.h"
#include "internal/chain/bytes.h"
#include "internal/chain/quantity.h"
#include "internal/platform/error.h"

namespace morva::chain::abi {

using Selector = std::array<uint8_t, 4>;

// The first four bytes of keccak(signature), e.g. "balanceOf(address)" -> 0x70a08231.
Selector SelectorOf(std::string_view signature);

// Router02. Amounts are in the smallest unit of their token (wei for ETH); `deadline` is a Unix
// time in seconds.
Bytes EncodeSwapTokensForExactETH(const U256& amount_out, const U256& amount_in_max,
                                  std::span<const Address> path, const Address& to,
                                  const U256& deadline);
// Payable: the ETH to sell is the transaction's value.
Bytes EncodeSwapExactETHForTokens(const U256& amount_out_min, std::span<const Address> path,
                                  const Address& to, const U256& deadline);
Bytes EncodeGetAmountsOut(const U256& amount_in, std::span<const Address> path);
Bytes EncodeGetAmountsIn(const U256& amount_out, std::span<const Address> path);

// ERC-20.
Bytes EncodeBalanceOf(const Address& owner);
Bytes EncodeAllowance(const Address& owner, const Address& spender);
Bytes EncodeApprove(const Address& spender, const U256& amount);
Bytes EncodeDecimals();

// A single uint256 result (balanceOf, allowance). Exactly 32 bytes: the empty answer of a call
// to an address without code is an error, not zero.
Result<U256> DecodeUint256(ByteView result);
// decimals(): a uint8 in a word.
Result<int> DecodeDecimals(ByteView result);
// A uint256[] result (getAmountsOut, getAmountsIn); at most `max_length` members.
Result<std::vector<U256>> DecodeUint256Array(ByteView result, size_t max_length = 1024);

// A log entry as a receipt carries it.
struct EventLog {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  uint64_t log_index = 0;
};

// keccak("Swap(address,uint256,uint256,uint256,uint256,address)") and
// keccak("Sync(uint112,uint112)"): topic 0 of the pair's events.
const Hash& SwapTopic();
const Hash& SyncTopic();

struct SwapEvent {
  Address sender;  // indexed
  U256 amount0_in;
  U256 amount1_in;
  U256 amount0_out;
  U256 amount1_out;
  Address to;  // indexed
};
struct SyncEvent {
  U256 reserve0;
  U256 reserve1;
};

// Fail unless the log is that event (topic 0, topic count and data length all checked).
Result<SwapEvent> DecodeSwap(const EventLog& log);
Result<SyncEvent> DecodeSync(const EventLog& log);

// The reason carried by revert data: the text of Error(string) (selector 0x08c379a0), a
// description of Panic(uint256) (0x4e487b71) such as "panic 0x11 (arithmetic overflow or
// underflow)"; nullopt for empty data or anything else. Control characters of the text are
// escaped and a long text is cut, as it goes into log lines.
std::optional<std::string> DecodeRevertReason(ByteView data);

}  // namespace morva::chain::abi
