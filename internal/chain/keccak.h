// Keccak-256 as Ethereum defines it: the original Keccak padding, which differs from the
// standardised SHA3-256 (keccak("") is c5d2460186f7...a470, SHA3-256("") is a7ffc6f8...).
#pragma once

#include "internal/chain/bytes.h"

namespace morva::chain {

Hash Keccak256(ByteView data);
inline Hash Keccak256(std::string_view text) { return Keccak256(AsBytes(text)); }

}  // namespace morva::chain
