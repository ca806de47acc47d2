// Recursive Length Prefix, the encoding of signed transactions. Encoding is the one the service
// needs; decoding is strict (canonical lengths only, bounded depth) so that a transaction read
// back from a store or a node is the one that was written.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/chain/bytes.h"
#include "internal/chain/quantity.h"
#include "internal/platform/error.h"

namespace morva::chain::rlp {

// A byte string or a list of items.
struct Item {
  bool is_list = false;
  Bytes bytes;              // a string's content
  std::vector<Item> items;  // a list's members

  static Item String(Bytes bytes) { return Item{false, std::move(bytes), {}}; }
  // An integer as RLP writes it: big-endian, no leading zeros, zero as the empty string.
  static Item Uint(const U256& value) { return String(ToMinimalBytes(value)); }
  static Item List(std::vector<Item> items) { return Item{true, {}, std::move(items)}; }

  friend bool operator==(const Item&, const Item&) = default;
};

Bytes Encode(const Item& item);

struct DecodeLimits {
  size_t max_depth = 16;
  size_t max_items = 100000;  // strings and lists together
};

// The whole of `data` must be exactly one item. Refuses non-canonical forms: a single byte below
// 0x80 written with a prefix, a long form for a short length, a length with leading zeros.
Result<Item> Decode(ByteView data, DecodeLimits limits = {});

// A string item read as an integer: at most 32 bytes, no leading zero byte.
Result<U256> ToUint(const Item& item);

}  // namespace morva::chain::rlp
