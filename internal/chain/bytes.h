// Byte strings as the chain speaks them: "0x"-prefixed hex for data, 32-byte hashes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace morva::chain {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// A Keccak-256 digest: transaction hashes, block hashes, log topics.
using Hash = std::array<uint8_t, 32>;

// "0x" followed by two lower-case hex digits per byte ("0x" for no bytes).
std::string ToHex(ByteView bytes);
// Hex without the prefix.
std::string ToHexNoPrefix(ByteView bytes);

// Reads JSON-RPC data: "0x" then an even number of hex digits, either case. When `allow_bare` is
// set the prefix may be left out (settings and key files written by hand).
Result<Bytes> ParseHex(std::string_view text, bool allow_bare = false);
// Exactly 32 bytes of "0x" hex.
Result<Hash> ParseHash(std::string_view text);

// Bytes of a text, for hashing strings.
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace morva::chain
