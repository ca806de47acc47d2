/*
 * Reads, verifies and prints 20-byte addresses. Parse and ToChecksumHex share Checksummed, so the
 * spelling that is printed is the one that parsing accepts. FromWord takes the padded 32-byte form
 * instead, where no checksum exists and the zero padding is tested.
 */
#include "internal/chain/address.h"

#include <algorithm>

#include "internal/chain/keccak.h"

namespace morva::chain {
namespace {

// Upper-cases each letter whose nibble of keccak(lower-case hex) is 8 or more.
std::string Checksummed(const std::string& lower) {
  // Hashes the ASCII digits, not the address bytes; `lower` must be the 40 digits without "0x".
  Hash h = Keccak256(lower);
  std::string out = lower;
  for (size_t i = 0; i < out.size(); ++i) {
    // Digit i pairs with nibble i of the hash, high half first: i = 5 uses the low half of h[2].
    uint8_t nibble = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 0x0f;
    if (out[i] >= 'a' && out[i] <= 'f' && nibble >= 8) out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<Address> Address::Parse(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  if (digits.size() != 40) return Fail(Errorf("address must have 40 hex digits, not %d", int(digits.size())));
  auto bytes = ParseHex(digits, /*allow_bare=*/true);
  if (!bytes) return Fail("address has a character that is not a hex digit");
  // Decimal digits have no case, so only letters decide whether the text is mixed.
  bool has_lower = std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'a' && c <= 'f'; });
  bool has_upper = std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  std::array<uint8_t, 20> raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  Address address(raw);
  // `digits` has lost its prefix by now, hence the substr(2) on the other side.
  if (has_lower && has_upper && Checksummed(address.ToHex().substr(2)) != digits)
    return Fail("address has a wrong EIP-55 checksum (its mixed case does not match)");
  return address;
}

Result<Address> Address::FromWord(ByteView word32) {
  if (word32.size() != 32) return Fail("an address word has 32 bytes");
  if (std::any_of(word32.begin(), word32.begin() + 12, [](uint8_t b) { return b != 0; }))
    return Fail("an address word has non-zero high bytes");
  std::array<uint8_t, 20> raw{};
  std::copy(word32.begin() + 12, word32.end(), raw.begin());
  return Address(raw);
}

std::string Address::ToHex() const { return chain::ToHex(bytes_); }

std::string Address::ToChecksumHex() const { return "0x" + Checksummed(ToHexNoPrefix(bytes_)); }

bool Address::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace morva::chain
