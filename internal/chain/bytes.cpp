/*
 * Converts between bytes and hex text, with ParseHash adding an exact length check on top of
 * ParseHex.
 */
#include "internal/chain/bytes.h"

#include "internal/platform/text.h"

namespace morva::chain {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string ToHexNoPrefix(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string ToHex(ByteView bytes) { return "0x" + ToHexNoPrefix(bytes); }

Result<Bytes> ParseHex(std::string_view text, bool allow_bare) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  } else if (!allow_bare) {
    return Fail("hex data must start with 0x");
  }
  // Tested after the prefix is gone, so "0x" alone passes and yields no bytes; it also keeps
  // text[i + 1] below in range.
  if (text.size() % 2 != 0) return Fail("hex data has an odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("hex data has a character that is not a hex digit");
    // For "1a", hi = 1 and lo = 10 give 16 | 10 = 26.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<Hash> ParseHash(std::string_view text) {
  MORVA_TRY(Bytes bytes, ParseHex(text));
  // Has to precede the copy, which would otherwise overrun or only partly fill the 32-byte array.
  if (bytes.size() != 32) return Fail(Errorf("a hash has 32 bytes, not %d", int(bytes.size())));
  Hash hash;
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

}  // namespace morva::chain
