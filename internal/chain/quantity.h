// 256-bit quantities: wei, token units, gas, block numbers. Exact integers from the node to the
// point where a trade row needs a price; never a double on the way.
//
// JSON-RPC writes quantities as "0x" hex without leading zeros ("0x0", "0x1a"). Token and ether
// amounts are integers of the smallest unit; the decimal helpers move between them and the
// human form ("1.5" with 6 decimals is 1500000) without rounding unless asked to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "internal/chain/bytes.h"
#include "internal/platform/error.h"

namespace morva::chain {

using U256 = boost::multiprecision::uint256_t;

// Decimals of ether (wei per ether is 10^18).
inline constexpr int kEtherDecimals = 18;

// "0x" hex, at most 64 significant digits, either case; leading zeros are read. "0x" alone and
// anything that does not fit 256 bits are errors.
Result<U256> ParseQuantity(std::string_view text);
// As ParseQuantity, for values that must fit 64 bits (nonces, gas, block numbers, chain ids).
Result<uint64_t> ParseQuantity64(std::string_view text);
// Canonical JSON-RPC form: "0x0", "0x1a".
std::string FormatQuantity(const U256& value);

// A plain decimal integer ("1500000"), as settings write amounts of the smallest unit.
Result<U256> ParseDecimal(std::string_view text);
std::string FormatDecimal(const U256& value);

// "1.5" with `decimals` 6 is 1500000. Digits, optionally a point and more digits; no sign, no
// exponent. More fractional digits than `decimals` is an error rather than a silent rounding.
Result<U256> ParseUnits(std::string_view text, int decimals);
// 1500000 with 6 decimals is "1.5"; trailing fractional zeros are dropped ("2", not "2.000000").
std::string FormatUnits(const U256& value, int decimals);
// The nearest double to value / 10^decimals, for the figures of a trade row.
double UnitsToDouble(const U256& value, int decimals);

enum class Rounding { kDown, kUp };
// The amount of the smallest unit for a double amount (a grid quantity times a level), taken
// from the double's exact binary value and rounded as asked: a limit that must not be exceeded
// rounds down, one that must be reached rounds up. Negative, NaN, infinite and values beyond
// 256 bits are errors.
Result<U256> DoubleToUnits(double amount, int decimals, Rounding rounding);

// The 32-byte big-endian word of the ABI and of signatures, and back.
std::array<uint8_t, 32> ToWord(const U256& value);
U256 FromWord(ByteView word32);
// Big-endian bytes without leading zeros (RLP's integers; zero is no bytes).
Bytes ToMinimalBytes(const U256& value);

}  // namespace morva::chain
