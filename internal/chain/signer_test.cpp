// Keys, addresses and signatures against published vectors; type-2 transactions read back.
#include <gtest/gtest.h>

#include "internal/chain/keccak.h"
#include "internal/chain/rlp.h"
#include "internal/chain/signer.h"

namespace morva::chain {
namespace {

// Written without a "0x" prefix, so it covers FromHex's bare form; the refusal test below also
// cuts and alters it to build malformed keys.
constexpr std::string_view kHardhatKey0 = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

TEST(SignerTest, AddressOfWellKnownKeys) {
  // The three keys cover the accepted spellings: bare digits, a "0x" prefix, and blanks with a
  // line end around the prefix, which works because FromHex trims before it looks for "0x".
  struct Case {
    std::string_view key, address;
  } cases[] = {
      {kHardhatKey0, "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"},
      {"0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"},
      {"  0x4646464646464646464646464646464646464646464646464646464646464646\n", "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto signer = Signer::FromHex(c.key);
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    // The comparison is exact, so the mixed-case checksum is tested along with the 20 bytes.
    EXPECT_EQ(signer->address().ToChecksumHex(), c.address);
  }
}

// Zero and the curve order are 64 good digits and fail only at secp256k1_ec_seckey_verify in
// FromSecret; 62 digits and the empty string fail the length check; the "z" is the 64th character,
// so it is met as the low digit of the last byte.
TEST(SignerTest, RefusesBadKeysWithoutRepeatingThem) {
  const std::string zero(64, '0');
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";  // n itself
  const std::string short_key(kHardhatKey0.substr(0, 62));
  const std::string not_hex = std::string(kHardhatKey0.substr(0, 63)) + "z";
  for (const std::string& bad : {zero, order, short_key, not_hex, std::string()}) {
    auto signer = Signer::FromHex(bad);
    ASSERT_FALSE(signer.has_value());
    // The empty string must skip this check: find("") returns 0, not npos, so the expectation
    // would fail although nothing leaked.
    if (bad.size() >= 8) {
      EXPECT_EQ(signer.error().message().find(bad.substr(0, 8)), std::string::npos);
    }
  }
}

// EIP-155's example: nonce 9, 20 gwei, 21000 gas, to 0x3535..., 1 ether, chain 1, key 0x4646....
TEST(SignerTest, Eip155ExampleSignature) {
  using rlp::Item;
  Bytes to(20, 0x35);
  // The last three items are the chain id and two zeros. A zero integer encodes as 0x80, hence the
  // ending 018080; the body is 44 bytes, hence the first byte 0xc0 + 44 = 0xec.
  Bytes payload = rlp::Encode(Item::List({Item::Uint(9), Item::Uint(20000000000), Item::Uint(21000), Item::String(to),
                                          Item::Uint(U256("1000000000000000000")), Item::String({}), Item::Uint(1),
                                          Item::Uint(0), Item::Uint(0)}));
  EXPECT_EQ(ToHex(payload), "0xec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  Hash digest = Keccak256(payload);
  EXPECT_EQ(ToHex(digest), "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");

  std::string key;
  for (int i = 0; i < 32; ++i) key += "46";
  auto signer = Signer::FromHex(key);
  ASSERT_TRUE(signer.has_value());
  auto sig = signer->SignHash(digest);
  ASSERT_TRUE(sig.has_value()) << sig.error().message();
  // Fixed values can be expected for r and s only because the nonce is derived from key and
  // digest; a random nonce would change both on each run.
  EXPECT_EQ(FromWord(sig->r), U256("18515461264373351373200002665853028612451056578545711640558177340181847433846"));
  EXPECT_EQ(FromWord(sig->s), U256("46948507304638947509940763649030358759909902576025900602547168820602576006531"));
  EXPECT_EQ(sig->y_parity, 0);  // v = 37 = 35 + 2·1 + 0
  EXPECT_EQ(*RecoverAddress(digest, *sig), signer->address());
}

TEST(SignerTest, SignedType2TransactionReadsBackAndRecovers) {
  auto signer = Signer::FromHex(kHardhatKey0);
  ASSERT_TRUE(signer.has_value());
  // The curve order halved and rounded down, the largest s that counts as low.
  const U256 half_order("57896044618658097711785492504343953926418782139537452191302581570759080747168");
  // The second case stretches the encoding: a 48-bit nonce, a fee of 2^200 that needs U256, and
  // 300 data bytes, past the 55 that RLP's short string form can hold.
  Eip1559Tx txs[] = {
      {31337, 0, 1000000000, 2000000000, 21000, *Address::Parse("0x70997970C51812dc3A010C7d01b50e0d17dc79C8"),
       U256("1000000000000000000"), {}},
      {1, 0xffffffffffff, 0, U256(1) << 200, 300000, *Address::Parse("0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D"), 0,
       Bytes(300, 0xab)},
      {5, 7, 3, 4, 53000, std::nullopt, 0, {0x60, 0x00}},  // a creation: empty destination
  };
  for (const Eip1559Tx& tx : txs) {
    SCOPED_TRACE(tx.nonce);
    auto signed_tx = signer->Sign(tx);
    ASSERT_TRUE(signed_tx.has_value()) << signed_tx.error().message();
    EXPECT_EQ(signed_tx->raw[0], 0x02);
    EXPECT_EQ(signed_tx->hash, Keccak256(signed_tx->raw));
    auto decoded = DecodeSigned(signed_tx->raw);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->tx, tx);
    EXPECT_LE(FromWord(decoded->signature.s), half_order);  // low s
    EXPECT_EQ(*RecoverAddress(SigningHash(tx), decoded->signature), signer->address());
    // Deterministic: the same transaction gives the same bytes, so a rebroadcast is identical.
    EXPECT_EQ(signer->Sign(tx)->raw, signed_tx->raw);
  }
  // Only the type byte changes, so DecodeSigned must refuse at its first check, before any RLP is
  // read.
  Bytes legacy = signer->Sign(txs[0])->raw;
  legacy[0] = 0x01;
  EXPECT_FALSE(DecodeSigned(legacy).has_value());
  // Here the type byte is right but the list header promises more bytes than the 20 kept. The
  // temporary that owns the bytes lives until the end of the full expression, so the view stays
  // valid during the call.
  EXPECT_FALSE(DecodeSigned(ByteView(signer->Sign(txs[0])->raw).first(20)).has_value());
}

}  // namespace
}  // namespace morva::chain
