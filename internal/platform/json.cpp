#include "internal/platform/json.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace morva::json {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscapedCodeUnit(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidUtf8Length(std::string_view s, size_t i, unsigned& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF decodes
  // to 0x2F, which is below 0x80 and so is refused.
  unsigned min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop below from
  // reading past the end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates (D800 to DFFF) and values above 10FFFF are not valid in UTF-8, even when the bytes
  // have the right shape.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendString(std::string& out, std::string_view s, const EncodeOptions& opt) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (opt.escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendEscapedCodeUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = ValidUtf8Length(s, i, cp);
    if (len == 0) {
      // Only one byte is skipped, so decoding picks up again at the next one. A three-byte
      // character that lost its last byte therefore gives two replacement characters.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (opt.escape_html && (cp == 0x2028 || cp == 0x2029)) {
      AppendEscapedCodeUnit(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendScalar(std::string& out, const Value& v, const EncodeOptions& opt) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      AppendNumber(out, v.get<double>());
      break;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), opt);
      break;
    default:  // null, discarded, binary; arrays and objects never come here
      out += "null";
      break;
  }
}

// Walks the value with a stack of its open arrays and objects instead of recursing, so no value,
// however deep, can exhaust the thread's stack here.
void AppendValue(std::string& out, const Value& root, const EncodeOptions& opt) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Open> open;
  const Value* v = &root;
  while (v != nullptr) {
    if (v->is_array() || v->is_object()) {
      out += v->is_array() ? '[' : '{';
      open.push_back({v, v->cbegin()});
    } else {
      AppendScalar(out, *v, opt);
    }
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        out += top.container->is_array() ? ']' : '}';
        open.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out += ',';
      if (top.container->is_object()) {
        AppendString(out, top.next.key(), opt);
        out += ':';
      }
      v = &*top.next;
      ++top.next;
      break;
    }
  }
}

// Fails when the arrays and objects of `text` nest deeper than kMaxDepth; brackets inside
// strings do not count. For valid JSON the count is exact, and for text that is not JSON the
// parser fails whatever the count, so the parser never builds a deeper value. With `firstOnly`
// the scan ends where the first top-level array or object closes, as ParseFirst reads no further.
Status CheckDepth(std::string_view text, bool firstOnly) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // To the closing quote, stepping over escapes.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) {
          return Fail(Errorf("JSON nested deeper than %d levels", kMaxDepth));
        }
        break;
      case ']':
      case '}':
        if (--depth <= 0 && firstOnly) return Ok();
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  double a = std::fabs(value);
  // Fixed notation is used only below 1e21 and from 1e-6 up, which keeps the shortest text well
  // within 64 characters.
  char buf[64];
  // Plain decimal notation for ordinary magnitudes, exponent form for tiny and huge ones.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "1e-07" -> "1e-7"
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07" n is 5: the 7 moves over the 0 and n drops to 4. "1e-10" has a 1 in that place
    // and stays as it is.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

std::string Encode(const Value& value, EncodeOptions options) {
  std::string out;
  AppendValue(out, value, options);
  return out;
}

Result<Value> Parse(std::string_view text) {
  MORVA_RETURN_IF_ERROR(CheckDepth(text, false));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  MORVA_RETURN_IF_ERROR(CheckDepth(text, true));
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Result<std::string> Compact(std::string_view text) {
  MORVA_TRY(Value v, Parse(text));
  return Encode(v, {.escape_html = false});
}

// The result points into object, so it must not be used after object is destroyed or its members
// are added or removed.
const Value* Find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace morva::json
