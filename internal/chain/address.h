// A 20-byte account address with EIP-55's mixed-case checksum. Parsing accepts all-lower and
// all-upper hex as they are (they carry no checksum) and refuses a mixed-case text whose case
// does not match the checksum: a mistyped address fails instead of receiving funds.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/chain/bytes.h"
#include "internal/platform/error.h"

namespace morva::chain {

class Address {
 public:
  // The zero address.
  Address() = default;
  explicit Address(const std::array<uint8_t, 20>& bytes) : bytes_(bytes) {}

  // "0x" and 40 hex digits (the prefix may be left out).
  static Result<Address> Parse(std::string_view text);
  // The last 20 bytes of a 32-byte word (ABI results, indexed log topics); the first 12 must be
  // zero.
  static Result<Address> FromWord(ByteView word32);

  const std::array<uint8_t, 20>& bytes() const { return bytes_; }
  // EIP-55 form: "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266".
  std::string ToChecksumHex() const;
  // All lower case, for JSON-RPC requests.
  std::string ToHex() const;
  bool IsZero() const;

  friend auto operator<=>(const Address&, const Address&) = default;

 private:
  std::array<uint8_t, 20> bytes_{};
};

}  // namespace morva::chain
