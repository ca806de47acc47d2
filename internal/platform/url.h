// Percent-encoding (RFC 3986) for the text that goes into URLs and comes out of them: connection
// URLs, path segments, query parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morva {

// Escapes every byte as %XX (upper-case hex) except ASCII letters, digits and the characters in
// `keep`. The default keeps RFC 3986's unreserved characters.
std::string PercentEncode(std::string_view text, std::string_view keep = "-._~");

struct PercentDecodeOptions {
  // '+' stands for a blank, as in form-encoded query strings.
  bool plus_is_space = false;
  // A '%' not followed by two hex digits is kept as it stands instead of failing the text.
  bool keep_malformed = false;
};

// Replaces %XX escapes by their bytes. Without keep_malformed, nullopt when an escape is
// malformed.
std::optional<std::string> PercentDecode(std::string_view text, PercentDecodeOptions options = {});

}  // namespace morva
