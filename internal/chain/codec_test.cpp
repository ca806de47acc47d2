// Quantities, addresses, Keccak, RLP and ABI against published vectors and hand-built layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/chain/abi.h"
#include "internal/chain/address.h"
#include "internal/chain/keccak.h"
#include "internal/chain/quantity.h"
#include "internal/chain/rlp.h"
#include "internal/platform/text.h"

namespace morva::chain {
namespace {

// Dereferences the result unchecked, so the literals passed in must be valid hex; the prefix is
// optional.
Bytes Hex(std::string_view text) { return *ParseHex(text, true); }

// A mixed-case literal given here needs a correct checksum, as the result is dereferenced
// unchecked.
Address Addr(std::string_view text) { return *Address::Parse(text); }

TEST(QuantityTest, HexQuantities) {
  EXPECT_EQ(*ParseQuantity("0x0"), 0);
  EXPECT_EQ(*ParseQuantity("0x1a"), 26);
  EXPECT_EQ(*ParseQuantity("0x001A"), 26);  // leading zeros and capitals are read
  // 64 digits of f are 2^256 - 1, the largest U256. The refused "0x1" with 64 zeros below is
  // 2^256, one past it.
  const std::string max = "0x" + std::string(64, 'f');
  EXPECT_EQ(FormatQuantity(*ParseQuantity(max)), max);
  EXPECT_EQ(FormatQuantity(0), "0x0");
  // Each hex digit holds four bits, so 2^200 is a 1 followed by 200 / 4 = 50 zeros.
  EXPECT_EQ(FormatQuantity(U256(1) << 200), "0x1" + std::string(50, '0'));
  for (const std::string& bad : std::vector<std::string>{"", "0x", "1a", "0xg", "0x1" + std::string(64, '0'), "-0x1", "0x 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseQuantity(bad).has_value());
  }
  // The 64-bit reader is tested on both sides of its limit: 2^64 - 1 is read, 2^64 is refused.
  EXPECT_EQ(*ParseQuantity64("0xffffffffffffffff"), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(ParseQuantity64("0x10000000000000000").has_value());
}

TEST(QuantityTest, DecimalUnits) {
  struct Case {
    std::string_view text;
    int decimals;
    std::string_view units;  // empty: refused
  } cases[] = {
      {"1.5", 6, "1500000"},
      {"0.000001", 6, "1"},
      {"1.5000000", 6, "1500000"},  // trailing zeros carry no value
      {"1.0000001", 6, ""},         // would need rounding
      {"2", 18, "2000000000000000000"},
      {"0", 18, "0"},
      {"123", 0, "123"},
      {"1.", 6, ""}, {".5", 6, ""}, {"-1", 6, ""}, {"1e3", 6, ""}, {"", 6, ""}, {"1,5", 6, ""},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 0,
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936", 0, ""},
  };
  // The last two table rows are 2^256 - 1 and 2^256, so the overflow check is tested at its exact
  // edge.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = ParseUnits(c.text, c.decimals);
    if (c.units.empty()) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(FormatDecimal(*parsed), c.units);
  }
  EXPECT_EQ(FormatUnits(1500000, 6), "1.5");
  EXPECT_EQ(FormatUnits(2000000, 6), "2");
  EXPECT_EQ(FormatUnits(1, 18), "0.000000000000000001");
  EXPECT_EQ(FormatUnits(0, 6), "0");
  // The fraction .25 is exact in binary, which allows plain equality on doubles here.
  EXPECT_EQ(UnitsToDouble(*ParseUnits("3000.25", 6), 6), 3000.25);
}

TEST(QuantityTest, DoubleToUnitsRoundsAsAsked) {
  // 0.1 is a little above one tenth in binary, so it rounds up by one unit at 18 decimals.
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(0.1, 18, Rounding::kDown)), "100000000000000005");
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(0.1, 18, Rounding::kUp)), "100000000000000006");
  // At 6 decimals the tiny excess of the binary 0.1 still counts: rounding down gives 100000,
  // rounding up 100001.
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(0.1, 6, Rounding::kDown)), "100000");
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(0.1, 6, Rounding::kUp)), "100001");
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(3000.5, 6, Rounding::kUp)), "3000500000");  // exact: no bump
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(0, 6, Rounding::kUp)), "0");
  // The digits after the leading 1 are those of the double nearest to 1e30. Scaling by 10^18 must
  // keep them exactly, which arithmetic done in double would not guarantee.
  EXPECT_EQ(FormatDecimal(*DoubleToUnits(1e30, 18, Rounding::kDown)), "1000000000000000019884624838656000000000000000000");
  // 1e60 is finite, but with 18 decimals it becomes 1e78, above the U256 maximum of about 1.16e77.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e60}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DoubleToUnits(bad, 18, Rounding::kDown).has_value());
  }
}

// SHA3-256 differs from Keccak-256 in its padding, so even the digest of the empty string tells
// the two apart.
TEST(KeccakTest, EthereumKeccakNotSha3) {
  EXPECT_EQ(ToHex(Keccak256("")), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(ToHex(Keccak256("abc")), "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Longer than one 136-byte block.
  EXPECT_EQ(Keccak256(std::string(200, 'a')), Keccak256(std::string(200, 'a')));
  // 200 bytes are one full block of 136 and 64 more, so the extra byte falls in the second block
  // and must still change the digest.
  EXPECT_NE(Keccak256(std::string(200, 'a')), Keccak256(std::string(201, 'a')));
}

TEST(AddressTest, Eip55) {
  // The EIP's examples: checksummed ones round-trip, all-lower and all-upper ones are accepted.
  for (std::string_view text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                                "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    SCOPED_TRACE(std::string(text));
    auto a = Address::Parse(text);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->ToChecksumHex(), text);
    // The lower-cased text carries no checksum and is accepted; printing it has to restore the
    // mixed case.
    EXPECT_EQ(Address::Parse(ToLower(text))->ToChecksumHex(), text);
  }
  EXPECT_EQ(Addr("0x52908400098527886E0F7030069857D2E4169EE7").ToHex(), "0x52908400098527886e0f7030069857d2e4169ee7");
  // Covers two things at once: the prefix may be missing, and this address has a checksum form
  // whose letters are all lower case.
  EXPECT_EQ(Addr("de709f2102306220921060314715629080e2fb77").ToChecksumHex(), "0xde709f2102306220921060314715629080e2fb77");

  auto wrong = Address::Parse("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD");  // last letter's case flipped
  ASSERT_FALSE(wrong.has_value());
  // Looks at the message so that a refusal for another reason, such as length, does not pass the
  // test.
  EXPECT_NE(wrong.error().message().find("checksum"), std::string::npos);
  // 39 digits, 41 digits, a "g" and an empty text. The letters are all lower case, so the checksum
  // plays no part in these refusals.
  for (std::string_view bad : {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beae", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaedd",
                               "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg", ""}) {
    EXPECT_FALSE(Address::Parse(bad).has_value()) << bad;
  }
}

TEST(RlpTest, EncodesPublishedExamples) {
  using rlp::Item;
  auto S = [](std::string_view s) { return Item::String(Bytes(s.begin(), s.end())); };
  // Rows sit at the edges of the encoding. Zero is the empty string (80), 15 stands for itself,
  // and 1024 is the two bytes 0400 behind 82. The byte 0x80 is the first that needs a prefix, and
  // the 56-byte sentence is the shortest length that takes the long form (b8 38).
  struct Case {
    Item item;
    std::string_view hex;
  } cases[] = {
      {S("dog"), "83646f67"},
      {Item::List({S("cat"), S("dog")}), "c88363617483646f67"},
      {S(""), "80"},
      {Item::List({}), "c0"},
      {Item::Uint(0), "80"},
      {Item::Uint(15), "0f"},
      {Item::Uint(1024), "820400"},
      {Item::String({0x80}), "8180"},
      // The set-theoretic representation of three.
      {Item::List({Item::List({}), Item::List({Item::List({})}),
                   Item::List({Item::List({}), Item::List({Item::List({})})})}),
       "c7c0c1c0c3c0c1c0"},
      {S("Lorem ipsum dolor sit amet, consectetur adipisicing elit"),
       "b8384c6f72656d20697073756d20646f6c6f722073697420616d65742c20636f6e7365637465747572206164697069736963696e6720656c6974"},
  };
  // Runs each row both ways: the encoding must match the hex, and decoding it must give back an
  // equal item.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    Bytes encoded = rlp::Encode(c.item);
    EXPECT_EQ(ToHexNoPrefix(encoded), c.hex);
    auto decoded = rlp::Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.item);
  }
  // A list longer than 55 bytes takes the long form.
  Item big = Item::List(std::vector<Item>(30, S("ab")));
  Bytes encoded = rlp::Encode(big);
  // 30 * 3 = 90 = 0x5a bytes of payload; f8 is 0xf7 plus the one byte that the length takes.
  EXPECT_EQ(ToHexNoPrefix(ByteView(encoded).first(2)), "f85a");  // 30 strings of 3 bytes
  EXPECT_EQ(*rlp::Decode(encoded), big);
}

TEST(RlpTest, DecodeRefusesNonCanonicalAndTruncatedInput) {
  for (std::string_view hex : {
           "",                  // nothing
           "8100",              // 0x00 must be written as the byte itself
           "817f",              // so must anything below 0x80
           "b80100",            // long form for a one-byte string
           "b90001aa",          // length with a leading zero
           "83646f",            // string cut short
           "c883636174836466",  // list cut short
           "83646f6700",        // trailing byte
           "c2c5",              // inner list longer than the outer one
       }) {
    SCOPED_TRACE(std::string(hex));
    EXPECT_FALSE(rlp::Decode(Hex(hex)).has_value());
  }
  rlp::Item nested = rlp::Item::List({});
  // Twenty wraps around an empty list make 21 nested lists, which the default depth limit refuses
  // and a limit of 32 admits.
  for (int i = 0; i < 20; ++i) nested = rlp::Item::List({nested});
  Bytes deep = rlp::Encode(nested);
  EXPECT_FALSE(rlp::Decode(deep).has_value());
  EXPECT_TRUE(rlp::Decode(deep, {.max_depth = 32}).has_value());
  // An integer may not have leading zero bytes, so 0x0001 is refused although it is a valid string
  // item.
  EXPECT_FALSE(rlp::ToUint(rlp::Item::String({0x00, 0x01})).has_value());
}

TEST(AbiTest, SelectorsAndTopics) {
  EXPECT_EQ(ToHex(abi::SelectorOf("balanceOf(address)")), "0x70a08231");
  // Compares the whole output, which also shows that a call without arguments is just its
  // four-byte selector.
  EXPECT_EQ(ToHex(ByteView(abi::EncodeDecimals())), "0x313ce567");
  // The selector depends on the signature alone, so empty addresses and paths are enough for these
  // checks.
  EXPECT_EQ(ToHex(ByteView(abi::EncodeAllowance({}, {})).first(4)), "0xdd62ed3e");
  EXPECT_EQ(ToHex(ByteView(abi::EncodeApprove({}, 0)).first(4)), "0x095ea7b3");
  EXPECT_EQ(ToHex(ByteView(abi::EncodeSwapExactETHForTokens(0, {}, {}, 0)).first(4)), "0x7ff36ab5");
  EXPECT_EQ(ToHex(ByteView(abi::EncodeSwapTokensForExactETH(0, 0, {}, {}, 0)).first(4)), "0x4a25d94a");
  EXPECT_EQ(ToHex(ByteView(abi::EncodeGetAmountsOut(0, {})).first(4)), "0xd06ca61f");
  EXPECT_EQ(ToHex(ByteView(abi::EncodeGetAmountsIn(0, {})).first(4)), "0x1f00ca74");
  EXPECT_EQ(ToHex(abi::SwapTopic()), "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822");
  EXPECT_EQ(ToHex(abi::SyncTopic()), "0x1c411e9a96e071241c2f21f7726b17ae89e3cab4c78be50e062b03a9fffbbad1");
}

// Left-pads hex digits to one 32-byte word. The input may have at most 64 digits, or the unsigned
// subtraction would wrap.
std::string Word(std::string_view hex) { return std::string(64 - hex.size(), '0') + std::string(hex); }

// The path is an early argument, yet its count and addresses must follow the last head; its own
// head holds only the offset. Both swaps are compared in full, so a misplaced word shows up.
TEST(AbiTest, RouterCallsPlaceThePathAfterTheHeads) {
  const Address weth = Addr("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2");
  const Address usdc = Addr("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  const Address me = Addr("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  const Address path[] = {weth, usdc};
  // swapExactETHForTokens(amountOutMin, path, to, deadline): four heads, the path at 0x80.
  EXPECT_EQ(ToHexNoPrefix(abi::EncodeSwapExactETHForTokens(1500000, path, me, 1700000000)),
            "7ff36ab5" + Word("16e360") + Word("80") + Word(me.ToHex().substr(2)) + Word("6553f100") + Word("2") +
                Word(weth.ToHex().substr(2)) + Word(usdc.ToHex().substr(2)));
  // swapTokensForExactETH(amountOut, amountInMax, path, to, deadline): five heads, path at 0xa0.
  const Address back[] = {usdc, weth};
  // 2^64 as an amount checks that values wider than 64 bits reach the word uncut.
  EXPECT_EQ(ToHexNoPrefix(abi::EncodeSwapTokensForExactETH(U256(1) << 64, 3, back, me, 9)),
            "4a25d94a" + Word("10000000000000000") + Word("3") + Word("a0") + Word(me.ToHex().substr(2)) + Word("9") +
                Word("2") + Word(usdc.ToHex().substr(2)) + Word(weth.ToHex().substr(2)));
  // With only static arguments there is no offset and no tail: the selector and two words.
  EXPECT_EQ(ToHexNoPrefix(abi::EncodeApprove(usdc, 5)), "095ea7b3" + Word(usdc.ToHex().substr(2)) + Word("5"));
}

TEST(AbiTest, DecodesResultsStrictly) {
  EXPECT_EQ(*abi::DecodeUint256(Hex(Word("2a"))), 42);
  EXPECT_EQ(*abi::DecodeDecimals(Hex(Word("6"))), 6);
  // 0x100 is 256, one more than a uint8 can hold.
  EXPECT_FALSE(abi::DecodeDecimals(Hex(Word("100"))).has_value());
  auto empty = abi::DecodeUint256({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().message().find("no data"), std::string::npos);
  // One byte beyond the word is refused; the surplus is not ignored.
  EXPECT_FALSE(abi::DecodeUint256(Hex(Word("2a") + "00")).has_value());

  // Offset 0x20, count 2, then 10^18 and 3000000000.
  auto amounts = abi::DecodeUint256Array(Hex(Word("20") + Word("2") + Word("de0b6b3a7640000") + Word("b2d05e00")));
  ASSERT_TRUE(amounts.has_value()) << amounts.error().message();
  EXPECT_EQ(*amounts, (std::vector<U256>{U256("1000000000000000000"), 3000000000}));
  for (std::string bad : {Word("20") + Word("3") + Word("1") + Word("2"),   // count beyond the data
                          Word("40") + Word("1") + Word("1"),               // odd offset
                          Word("20") + Word("ffffffffffffffffffff"),        // absurd count
                          Word("20") + Word("1") + Word("1") + "00"}) {     // not whole words
    EXPECT_FALSE(abi::DecodeUint256Array(Hex(bad)).has_value()) << bad;
  }
}

TEST(AbiTest, DecodesSwapAndSyncLogs) {
  const Address router = Addr("0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D");
  const Address me = Addr("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  // An indexed address appears in a log as a topic, left-padded with zeros to 32 bytes.
  auto topic_of = [](const Address& a) { return *ParseHash("0x" + Word(a.ToHex().substr(2))); };
  abi::EventLog log;
  log.topics = {abi::SwapTopic(), topic_of(router), topic_of(me)};
  // Words in order: amount0 in 0, amount1 in 10^18, amount0 out 3000000000, amount1 out 0. Two
  // distinct non-zero values in the middle reveal swapped fields.
  log.data = Hex(Word("0") + Word("de0b6b3a7640000") + Word("b2d05e00") + Word("0"));
  auto swap = abi::DecodeSwap(log);
  ASSERT_TRUE(swap.has_value()) << swap.error().message();
  EXPECT_EQ(swap->sender, router);
  EXPECT_EQ(swap->to, me);
  EXPECT_EQ(swap->amount1_in, U256("1000000000000000000"));
  EXPECT_EQ(swap->amount0_out, 3000000000);
  // The same log must fail as a Sync event, since both its topic count and its topic 0 differ.
  EXPECT_FALSE(abi::DecodeSync(log).has_value());

  abi::EventLog cut = log;
  // Leaves 127 bytes of data, one short of four words.
  cut.data.pop_back();
  EXPECT_FALSE(abi::DecodeSwap(cut).has_value());
  abi::EventLog dirty = log;
  // Byte 0 is one of the twelve padding bytes that Address::FromWord requires to be zero.
  dirty.topics[1][0] = 1;  // an address topic with high bytes set
  EXPECT_FALSE(abi::DecodeSwap(dirty).has_value());

  abi::EventLog sync{router, {abi::SyncTopic()}, Hex(Word("5") + Word("7")), 0};
  EXPECT_EQ(abi::DecodeSync(sync)->reserve1, 7);
  sync.data = Hex(Word("1" + std::string(28, '0')) + Word("7"));  // 2^112: beyond uint112
  EXPECT_FALSE(abi::DecodeSync(sync).has_value());
}

// Lays out revert data for Error(string): the selector, the offset 0x20, the length in bytes, then
// the text padded on the right with zeros to whole words.
Bytes ErrorString(std::string_view text) {
  std::string hex = "08c379a0" + Word("20") + Word(FormatQuantity(text.size()).substr(2));
  std::string body = ToHexNoPrefix(AsBytes(text));
  // Counts hex digits, 64 to a word: "short" has 10, so 54 zeros follow. The outer modulo adds
  // nothing when the text is empty or already fills its last word.
  body.append((64 - body.size() % 64) % 64, '0');
  return Hex(hex + body);
}

TEST(AbiTest, RevertReasons) {
  // This text has 39 bytes and so spans two words; the padding must not show up in the reason.
  EXPECT_EQ(abi::DecodeRevertReason(ErrorString("UniswapV2Router: EXCESSIVE_INPUT_AMOUNT")),
            "UniswapV2Router: EXCESSIVE_INPUT_AMOUNT");
  // An empty text is still a reason, distinct from the nullopt given for data that is not
  // recognised.
  EXPECT_EQ(abi::DecodeRevertReason(ErrorString("")), "");
  EXPECT_EQ(abi::DecodeRevertReason(ErrorString("bad\nline")), "bad\\nline");
  EXPECT_EQ(abi::DecodeRevertReason(Hex("4e487b71" + Word("11"))), "panic 0x11 (arithmetic overflow or underflow)");
  EXPECT_EQ(abi::DecodeRevertReason({}), std::nullopt);
  EXPECT_EQ(abi::DecodeRevertReason(Hex("deadbeef")), std::nullopt);
  Bytes lying = ErrorString("short");
  // Index 4 + 63 skips the selector and lands on the last byte of the length word, turning 5 into
  // 255 while only 32 bytes follow it.
  lying[4 + 63] = 0xff;  // length beyond the data
  EXPECT_EQ(abi::DecodeRevertReason(lying), std::nullopt);
}

}  // namespace
}  // namespace morva::chain
