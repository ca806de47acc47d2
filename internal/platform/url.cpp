/*
 * Turns bytes into %XX escapes and back, without regard to the text's encoding. Decoding is a
 * single pass that never looks again at a byte it has produced: "%2541" gives "%41", not "A".
 */
#include "internal/platform/url.h"

#include "internal/platform/text.h"

namespace morva {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAsciiAlnum(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Where char is signed, a byte such as 0xE9 is negative and would index kHex out of range;
      // as unsigned it gives %E9.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, PercentDecodeOptions options) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && options.plus_is_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (options.keep_malformed) {
      // Only the '%' is copied and what follows is read afresh, so "%%41" gives "%A".
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace morva
