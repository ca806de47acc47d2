/*
 * Turns a tree of byte strings and lists into RLP bytes and back. Encoding recurses through the
 * tree and writes each list's length once its members are encoded. Decoding recurses with one
 * shared position and item count, and each nested read is confined to its enclosing list.
 * Non-canonical forms are refused, so an accepted input has a single spelling.
 */
#include "internal/chain/rlp.h"

namespace morva::chain::rlp {
namespace {

void AppendLength(Bytes& out, size_t length, uint8_t short_base, uint8_t long_base) {
  if (length < 56) {
    out.push_back(static_cast<uint8_t>(short_base + length));
    return;
  }
  // The long form writes the size of the length, then the length: 1024 bytes of string give 0xb9,
  // 0x04, 0x00.
  Bytes len = ToMinimalBytes(U256(length));
  out.push_back(static_cast<uint8_t>(long_base + len.size()));
  out.insert(out.end(), len.begin(), len.end());
}

void EncodeInto(Bytes& out, const Item& item) {
  if (!item.is_list) {
    // Such a byte is its own encoding. An empty string does not qualify and becomes 0x80.
    if (item.bytes.size() == 1 && item.bytes[0] < 0x80) {
      out.push_back(item.bytes[0]);
      return;
    }
    AppendLength(out, item.bytes.size(), 0x80, 0xb7);
    out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    return;
  }
  // The body is built apart because its length must come before it.
  Bytes body;
  for (const Item& member : item.items) EncodeInto(body, member);
  AppendLength(out, body.size(), 0xc0, 0xf7);
  out.insert(out.end(), body.begin(), body.end());
}

struct Decoder {
  ByteView data;
  DecodeLimits limits;
  size_t items = 0;

  // Reads one item starting at `pos`, which ends before `end`; moves `pos` past it.
  Result<Item> Read(size_t& pos, size_t end, size_t depth) {
    if (pos >= end) return Fail("rlp: input ends inside an item");
    // The count spans the whole recursion, so it bounds the total and not each list.
    if (++items > limits.max_items) return Fail("rlp: too many items");
    uint8_t prefix = data[pos++];
    if (prefix < 0x80) return Item::String({prefix});
    bool is_list = prefix >= 0xc0;
    uint8_t base = is_list ? 0xc0 : 0x80;
    size_t length = 0;
    if (prefix - base < 56) {
      length = prefix - base;
    } else {
      // For 0xb9 this is 0xb9 - 0x80 - 55 = 2 length bytes.
      size_t len_of_len = prefix - base - 55;
      if (len_of_len > 8 || end - pos < len_of_len) return Fail("rlp: input ends inside a length");
      if (data[pos] == 0) return Fail("rlp: length has a leading zero");
      for (size_t i = 0; i < len_of_len; ++i) length = length << 8 | data[pos++];
      if (length < 56) return Fail("rlp: long form used for a short length");
    }
    // Compared with the space left, since pos + length could overflow for a huge length.
    if (length > end - pos) return Fail("rlp: item is longer than its input");
    if (!is_list) {
      if (length == 1 && data[pos] < 0x80) return Fail("rlp: single byte below 0x80 written with a prefix");
      Item item = Item::String(Bytes(data.begin() + pos, data.begin() + pos + length));
      pos += length;
      return item;
    }
    if (depth >= limits.max_depth) return Fail("rlp: lists nested too deeply");
    Item list = Item::List({});
    size_t list_end = pos + length;
    // Members are read against list_end, so none can run into what follows the list.
    while (pos < list_end) {
      MORVA_TRY(Item member, Read(pos, list_end, depth + 1));
      list.items.push_back(std::move(member));
    }
    return list;
  }
};

}  // namespace

Bytes Encode(const Item& item) {
  Bytes out;
  EncodeInto(out, item);
  return out;
}

Result<Item> Decode(ByteView data, DecodeLimits limits) {
  Decoder decoder{data, limits};
  size_t pos = 0;
  MORVA_TRY(Item item, decoder.Read(pos, data.size(), 0));
  if (pos != data.size()) return Fail("rlp: bytes left after the item");
  return item;
}

Result<U256> ToUint(const Item& item) {
  if (item.is_list) return Fail("rlp: integer expected, found a list");
  if (item.bytes.size() > 32) return Fail("rlp: integer longer than 32 bytes");
  if (!item.bytes.empty() && item.bytes[0] == 0) return Fail("rlp: integer has a leading zero");
  // An empty string reads as zero, matching Item::Uint.
  return FromWord(item.bytes);
}

}  // namespace morva::chain::rlp
