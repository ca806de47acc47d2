/*
 * Builds calldata for the router and token calls, and reads back their results, event logs and
 * revert data. The Encode functions wrap their arguments as Arg values in signature order and pass
 * them to EncodeCall, which lays out the selector, the heads and the tail. The decoders test the
 * input's size before slicing it, and bound a count or offset as a U256 before narrowing it to
 * size_t. Topic hashes and revert selectors are computed on first use and then kept.
 */
#include "internal/chain/abi.h"

#include <algorithm>

#include "internal/chain/keccak.h"
#include "internal/platform/text.h"

namespace morva::chain::abi {
namespace {

constexpr size_t kWord = 32;
// Counts bytes of the raw revert text, before escaping, so the returned reason can be longer than
// this.
constexpr size_t kMaxReasonBytes = 1024;

// One argument of a call. Only the kinds the calls above use.
struct Arg {
  // `kind` says which one of the other members EncodeCall reads. `addresses` is only a view, so
  // the caller's array has to live until EncodeCall returns.
  enum class Kind { kUint, kAddress, kAddressArray } kind;
  U256 uint{};
  Address address{};
  std::span<const Address> addresses{};
};

Arg UintArg(const U256& v) { return Arg{Arg::Kind::kUint, v, {}, {}}; }
Arg AddressArg(const Address& a) { return Arg{Arg::Kind::kAddress, 0, a, {}}; }
Arg AddressesArg(std::span<const Address> a) { return Arg{Arg::Kind::kAddressArray, 0, {}, a}; }

void AppendWord(Bytes& out, const U256& v) {
  auto w = ToWord(v);
  out.insert(out.end(), w.begin(), w.end());
}

// Twelve zero bytes and the 20 of the address make one full word; EncodeCall's offsets rely on
// that width.
void AppendAddress(Bytes& out, const Address& a) {
  out.insert(out.end(), 12, 0);
  out.insert(out.end(), a.bytes().begin(), a.bytes().end());
}

// Heads in order, dynamic values after them, each head of a dynamic value its tail's offset.
Bytes EncodeCall(std::string_view signature, std::initializer_list<Arg> args) {
  Selector sel = SelectorOf(signature);
  Bytes head(sel.begin(), sel.end());
  Bytes tail;
  // Offsets count from the first byte after the selector, so its four bytes are left out: four
  // arguments give 4 * 32 = 128 (0x80).
  const size_t head_size = args.size() * kWord;
  for (const Arg& arg : args) {
    switch (arg.kind) {
      case Arg::Kind::kUint: AppendWord(head, arg.uint); break;
      case Arg::Kind::kAddress: AppendAddress(head, arg.address); break;
      case Arg::Kind::kAddressArray:
        // Must come before the tail grows, as it points at where this array starts. A first array
        // gets head_size + 0; one after a two-address array would get 96 more (count word and two
        // addresses).
        AppendWord(head, head_size + tail.size());
        AppendWord(tail, arg.addresses.size());
        for (const Address& a : arg.addresses) AppendAddress(tail, a);
        break;
    }
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Compares at 256 bits, so a value that passes can be cast to size_t without losing bits.
bool FitsSize(const U256& v, size_t limit) { return v <= limit; }

const char* PanicText(const U256& code) {
  // Codes above 0xff become 0xffff, which has no case, before the cast; a huge code therefore
  // cannot be narrowed into a known one.
  switch (static_cast<unsigned>(code > 0xff ? 0xffff : code)) {
    case 0x00: return "generic compiler panic";
    case 0x01: return "assertion failed";
    case 0x11: return "arithmetic overflow or underflow";
    case 0x12: return "division or modulo by zero";
    case 0x21: return "invalid enum value";
    case 0x22: return "corrupt storage byte array";
    case 0x31: return "pop on an empty array";
    case 0x32: return "array index out of bounds";
    case 0x41: return "too much memory allocated";
    case 0x51: return "call of a zero-initialised function";
    default: return "unknown panic code";
  }
}

}  // namespace

// The hash covers the exact text, so a signature needs the canonical form: full type names such as
// uint256, no spaces and no parameter names.
Selector SelectorOf(std::string_view signature) {
  Hash h = Keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

Bytes EncodeSwapTokensForExactETH(const U256& amount_out, const U256& amount_in_max,
                                  std::span<const Address> path, const Address& to,
                                  const U256& deadline) {
  // The argument order has to follow the signature text; EncodeCall does not compare the two.
  return EncodeCall("swapTokensForExactETH(uint256,uint256,address[],address,uint256)",
                    {UintArg(amount_out), UintArg(amount_in_max), AddressesArg(path), AddressArg(to),
                     UintArg(deadline)});
}

Bytes EncodeSwapExactETHForTokens(const U256& amount_out_min, std::span<const Address> path,
                                  const Address& to, const U256& deadline) {
  return EncodeCall("swapExactETHForTokens(uint256,address[],address,uint256)",
                    {UintArg(amount_out_min), AddressesArg(path), AddressArg(to), UintArg(deadline)});
}

Bytes EncodeGetAmountsOut(const U256& amount_in, std::span<const Address> path) {
  return EncodeCall("getAmountsOut(uint256,address[])", {UintArg(amount_in), AddressesArg(path)});
}

Bytes EncodeGetAmountsIn(const U256& amount_out, std::span<const Address> path) {
  return EncodeCall("getAmountsIn(uint256,address[])", {UintArg(amount_out), AddressesArg(path)});
}

Bytes EncodeBalanceOf(const Address& owner) {
  return EncodeCall("balanceOf(address)", {AddressArg(owner)});
}

Bytes EncodeAllowance(const Address& owner, const Address& spender) {
  return EncodeCall("allowance(address,address)", {AddressArg(owner), AddressArg(spender)});
}

Bytes EncodeApprove(const Address& spender, const U256& amount) {
  return EncodeCall("approve(address,uint256)", {AddressArg(spender), UintArg(amount)});
}

Bytes EncodeDecimals() { return EncodeCall("decimals()", {}); }

Result<U256> DecodeUint256(ByteView result) {
  if (result.empty()) return Fail("call returned no data (no contract at that address?)");
  // Reached only for non-empty data, so a missing contract keeps its own message above.
  if (result.size() != kWord) return Fail(Errorf("uint256 result has %d bytes, not 32", int(result.size())));
  return FromWord(result);
}

Result<int> DecodeDecimals(ByteView result) {
  MORVA_TRY(U256 value, DecodeUint256(result));
  // Tested before the cast to int: 255 passes, 256 is refused.
  if (value > 255) return Fail("decimals result does not fit uint8");
  return static_cast<int>(value);
}

Result<std::vector<U256>> DecodeUint256Array(ByteView result, size_t max_length) {
  if (result.empty()) return Fail("call returned no data (no contract at that address?)");
  // Even an empty array takes two words, its offset and its count.
  if (result.size() < 2 * kWord || result.size() % kWord != 0)
    return Fail(Errorf("uint256[] result has %d bytes, not a whole number of words", int(result.size())));
  U256 offset = FromWord(result.subspan(0, kWord));
  // The array is the only value returned, so its tail starts right behind the single 32-byte head.
  if (offset != kWord) return Fail("uint256[] result has an unexpected offset");
  U256 length = FromWord(result.subspan(kWord, kWord));
  // Bounding the count first keeps an absurd value out of the cast and of the size arithmetic
  // below.
  if (!FitsSize(length, max_length)) return Fail("uint256[] result is too long");
  size_t n = static_cast<size_t>(length);
  // Equality refuses both missing and trailing words: a count of 2 needs exactly 128 bytes.
  if (result.size() != (2 + n) * kWord) return Fail("uint256[] result length does not match its count");
  std::vector<U256> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) values.push_back(FromWord(result.subspan((2 + i) * kWord, kWord)));
  return values;
}

const Hash& SwapTopic() {
  static const Hash topic = Keccak256("Swap(address,uint256,uint256,uint256,uint256,address)");
  return topic;
}

const Hash& SyncTopic() {
  static const Hash topic = Keccak256("Sync(uint112,uint112)");
  return topic;
}

Result<SwapEvent> DecodeSwap(const EventLog& log) {
  // The count is tested first, which makes the topic indexing here and below valid. Topics 1 and 2
  // hold the indexed sender and recipient.
  if (log.topics.size() != 3 || log.topics[0] != SwapTopic()) return Fail("log is not a Swap event");
  if (log.data.size() != 4 * kWord) return Fail("Swap event data is not four words");
  MORVA_TRY(Address sender, Address::FromWord(log.topics[1]));
  MORVA_TRY(Address to, Address::FromWord(log.topics[2]));
  ByteView data(log.data);
  return SwapEvent{sender,
                   FromWord(data.subspan(0, kWord)),
                   FromWord(data.subspan(kWord, kWord)),
                   FromWord(data.subspan(2 * kWord, kWord)),
                   FromWord(data.subspan(3 * kWord, kWord)),
                   to};
}

Result<SyncEvent> DecodeSync(const EventLog& log) {
  if (log.topics.size() != 1 || log.topics[0] != SyncTopic()) return Fail("log is not a Sync event");
  if (log.data.size() != 2 * kWord) return Fail("Sync event data is not two words");
  ByteView data(log.data);
  // The largest uint112. The value arrives in a 256-bit word, so the range has to be tested
  // separately.
  const U256 max112 = (U256(1) << 112) - 1;
  SyncEvent event{FromWord(data.subspan(0, kWord)), FromWord(data.subspan(kWord, kWord))};
  if (event.reserve0 > max112 || event.reserve1 > max112) return Fail("Sync event reserve does not fit uint112");
  return event;
}

std::optional<std::string> DecodeRevertReason(ByteView data) {
  static const Selector kError = SelectorOf("Error(string)");
  static const Selector kPanic = SelectorOf("Panic(uint256)");
  // Without four bytes the selector comparisons below would read past the end.
  if (data.size() < 4) return std::nullopt;
  ByteView body = data.subspan(4);
  if (std::equal(kPanic.begin(), kPanic.end(), data.begin())) {
    if (body.size() != kWord) return std::nullopt;
    U256 code = FromWord(body);
    return "panic " + FormatQuantity(code) + " (" + PanicText(code) + ")";
  }
  if (!std::equal(kError.begin(), kError.end(), data.begin())) return std::nullopt;
  if (body.size() < 2 * kWord) return std::nullopt;
  U256 offset = FromWord(body.subspan(0, kWord));
  // The offset counts from the start of `body` and must leave room for the length word. `body` has
  // at least 64 bytes here, so the subtraction cannot wrap; with 96 bytes the largest offset
  // accepted is 64.
  if (!FitsSize(offset, body.size() - kWord)) return std::nullopt;
  size_t off = static_cast<size_t>(offset);
  U256 length = FromWord(body.subspan(off, kWord));
  // The check above keeps this subtraction from wrapping too. For a 96-byte body and offset 32, up
  // to 32 bytes of text are accepted.
  if (!FitsSize(length, body.size() - off - kWord)) return std::nullopt;
  ByteView text = body.subspan(off + kWord, static_cast<size_t>(length));
  bool cut = text.size() > kMaxReasonBytes;
  // Cutting before escaping means an escape sequence is never split in the middle.
  std::string_view raw(reinterpret_cast<const char*>(text.data()), std::min(text.size(), kMaxReasonBytes));
  std::string reason = EscapeControl(raw);
  if (cut) reason += "...";
  return reason;
}

}  // namespace morva::chain::abi
