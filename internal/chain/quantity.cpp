/*
 * Converts 256-bit amounts between integers and hex quantities, scaled decimal text, doubles and
 * big-endian bytes. Input that is malformed or out of range comes back as a failed Result. Decimal
 * and double conversions run in the unbounded cpp_int and are compared with MaxU256 before
 * narrowing, because U256 arithmetic wraps silently at 256 bits. The functions share no mutable
 * state, so calls need no particular order.
 */
#include "internal/chain/quantity.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace morva::chain {
namespace {

using boost::multiprecision::cpp_int;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Held as cpp_int so that larger values can be compared with it before they are narrowed.
const cpp_int& MaxU256() {
  static const cpp_int max = (cpp_int(1) << 256) - 1;
  return max;
}

cpp_int Pow10(int n) {
  cpp_int p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// 10^77 is the largest power of ten below 2^256, so one whole unit still fits at the upper bound.
Status CheckDecimals(int decimals) {
  // 77 decimal digits is 256 bits; no token has more than a few dozen decimals.
  if (decimals < 0 || decimals > 77) return Fail(Errorf("decimals %d out of range 0..77", decimals));
  return Ok();
}

}  // namespace

Result<U256> ParseQuantity(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return Fail("quantity must start with 0x");
  text.remove_prefix(2);
  if (text.empty()) return Fail("quantity has no digits");
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // With leading zeros gone, 64 digits of four bits fill 256 bits exactly, so the shifts below
  // cannot lose a bit.
  if (text.size() > 64) return Fail("quantity does not fit 256 bits");
  U256 value = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return Fail("quantity has a character that is not a hex digit");
    value = (value << 4) | d;
  }
  return value;
}

Result<uint64_t> ParseQuantity64(std::string_view text) {
  MORVA_TRY(U256 value, ParseQuantity(text));
  if (value > std::numeric_limits<uint64_t>::max()) return Fail("quantity does not fit 64 bits");
  return static_cast<uint64_t>(value);
}

std::string FormatQuantity(const U256& value) {
  if (value == 0) return "0x0";
  std::string digits;
  U256 v = value;
  constexpr char kDigits[] = "0123456789abcdef";
  // Digits come out lowest first and are reversed at the end. Zero would give none, hence the
  // early return.
  while (v != 0) {
    digits.push_back(kDigits[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  }
  return "0x" + std::string(digits.rbegin(), digits.rend());
}

// A scale of 0 refuses any fraction except zeros, so "1.0" still reads as 1.
Result<U256> ParseDecimal(std::string_view text) { return ParseUnits(text, 0); }

std::string FormatDecimal(const U256& value) { return value.str(); }

Result<U256> ParseUnits(std::string_view text, int decimals) {
  MORVA_RETURN_IF_ERROR(CheckDecimals(decimals));
  if (text.empty()) return Fail("amount is empty");
  std::string_view whole = text, fraction;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (whole.empty() || fraction.empty()) return Fail("amount needs digits on both sides of the point");
  }
  auto digits_only = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits_only(whole) || !digits_only(fraction)) return Fail("amount is not a plain decimal number");
  // Trailing zeros carry no value, so "1.500000000" is fine with 6 decimals.
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (static_cast<int>(fraction.size()) > decimals)
    return Fail(Errorf("amount has more than %d decimal places", decimals));
  // Bounded before the arithmetic so an absurdly long input costs nothing.
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // A coarse bound on work: 2^256 has 78 digits, so values slightly too large pass here and are
  // caught by the exact comparison below.
  if (whole.size() + decimals > 80) return Fail("amount does not fit 256 bits");
  cpp_int value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  for (char c : fraction) value = value * 10 + (c - '0');
  // Supplies the decimals the text left out: "1.5" with 6 decimals gives 15, then 15 * 10^5 =
  // 1500000.
  value *= Pow10(decimals - static_cast<int>(fraction.size()));
  if (value > MaxU256()) return Fail("amount does not fit 256 bits");
  return static_cast<U256>(value);
}

std::string FormatUnits(const U256& value, int decimals) {
  if (decimals <= 0) return value.str();
  std::string digits = value.str();
  // Pads to at least one whole digit: 5 with 6 decimals becomes "0000005", which splits into "0"
  // and "000005" and prints as "0.000005".
  if (static_cast<int>(digits.size()) <= decimals)
    digits.insert(0, decimals + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - decimals);
  std::string fraction = digits.substr(digits.size() - decimals);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? whole : whole + "." + fraction;
}

double UnitsToDouble(const U256& value, int decimals) {
  // strtod rounds a decimal text correctly, which a division of doubles would not.
  std::string text = FormatUnits(value, decimals);
  return std::strtod(text.c_str(), nullptr);
}

Result<U256> DoubleToUnits(double amount, int decimals, Rounding rounding) {
  MORVA_RETURN_IF_ERROR(CheckDecimals(decimals));
  if (!std::isfinite(amount) || amount < 0) return Fail("amount must be a finite number, not negative");
  if (amount == 0) return U256(0);
  // amount = mantissa * 2^exponent exactly, with a 53-bit integer mantissa.
  int exponent = 0;
  double m = std::frexp(amount, &exponent);
  // frexp returns m in [0.5, 1), so m * 2^53 is a whole number below 2^53 and the cast drops
  // nothing.
  cpp_int mantissa = static_cast<uint64_t>(std::ldexp(m, 53));
  exponent -= 53;
  cpp_int scaled = mantissa * Pow10(decimals);
  cpp_int result;
  if (exponent >= 0) {
    // The mantissa is at least 2^52 here, so such a shift is far past 256 bits; refusing it first
    // avoids building a huge integer.
    if (exponent > 300) return Fail("amount does not fit 256 bits");
    result = scaled << exponent;
  } else {
    int shift = -exponent;
    result = scaled >> shift;
    // Shifting back shows whether any bits were dropped. The double for 0.1 lies slightly above
    // it, so with 18 decimals it gives 100000000000000005 rounded down and 100000000000000006
    // rounded up.
    if (rounding == Rounding::kUp && (result << shift) != scaled) result += 1;
  }
  if (result > MaxU256()) return Fail("amount does not fit 256 bits");
  return static_cast<U256>(result);
}

std::array<uint8_t, 32> ToWord(const U256& value) {
  // export_bits writes the significant bytes, most significant first, without the shifts of a
  // byte-at-a-time loop over 256 bits.
  std::array<uint8_t, 32> bytes{};
  uint8_t* end = boost::multiprecision::export_bits(value, bytes.data(), 8);
  size_t n = static_cast<size_t>(end - bytes.data());
  std::array<uint8_t, 32> word{};
  // Right-aligns the bytes: 0x1a is one byte and lands at index 31, with zeros before it.
  std::copy(bytes.begin(), bytes.begin() + n, word.begin() + (32 - n));
  return word;
}

U256 FromWord(ByteView word32) {
  U256 value = 0;
  // Input past 32 bytes is ignored, shorter input is read as a number without its leading zeros,
  // and empty input gives 0.
  ByteView bytes = word32.first(std::min<size_t>(word32.size(), 32));
  if (!bytes.empty()) boost::multiprecision::import_bits(value, bytes.begin(), bytes.end(), 8);
  return value;
}

Bytes ToMinimalBytes(const U256& value) {
  auto word = ToWord(value);
  // For zero this runs to the end of the word, so the result is empty.
  size_t first = 0;
  while (first < word.size() && word[first] == 0) ++first;
  return Bytes(word.begin() + first, word.end());
}

}  // namespace morva::chain
