#include "internal/platform/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace morva {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the well-formed UTF-8 sequence at the start of `text` (2 to 4) and its code
// point, or 0 when the lead byte is not followed by what it announces. Overlong forms, surrogates
// and values past U+10FFFF are not well formed.
size_t DecodeMultibyte(std::string_view text, char32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Code points that some terminals or log viewers take for a line break or a control sequence.
bool IsUnicodeControl(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      char32_t code = 0;
      const size_t length = DecodeMultibyte(text.substr(i), code);
      if (length == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      } else if (IsUnicodeControl(code)) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(code));
      } else {
        out.append(text.substr(i, length));
      }
      i += std::max<size_t>(length, 1);
      continue;
    }
    ++i;
  }
  return out;
}

std::string ForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return EscapeControl(text);
  size_t cut = limit;
  // Back to the start of a sequence (the bytes 10xxxxxx continue one, three at most): a cut
  // inside one would escape its first bytes as if they were not UTF-8.
  auto continues = [&](size_t i) { return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80; };
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && continues(lead)) --lead;
  if (lead < cut && static_cast<uint8_t>(text[lead]) >= 0xC0) cut = lead;
  return EscapeControl(text.substr(0, cut)) + fmt::format("... ({} bytes)", text.size());
}

}  // namespace morva
