/*
 * Turns a type-2 transaction into the digest to sign and the bytes to broadcast, and reads such
 * bytes back. Signing and assembly build on the same nine-field list, so the fields broadcast are
 * the ones the signature covers; assembly then appends the parity, r and s. Decoding reverses this
 * by position, so a change to the field order must be made on both sides.
 */
#include "internal/chain/transaction.h"

#include <algorithm>
#include <limits>

#include "internal/chain/keccak.h"
#include "internal/chain/rlp.h"

namespace morva::chain {
namespace {

constexpr uint8_t kType = 0x02;

// The order is part of the signed digest. A missing destination becomes an empty string (0x80),
// and the access list is an empty list (0xc0), not an empty string.
std::vector<rlp::Item> UnsignedFields(const Eip1559Tx& tx) {
  Bytes to = tx.to ? Bytes(tx.to->bytes().begin(), tx.to->bytes().end()) : Bytes{};
  return {rlp::Item::Uint(tx.chain_id),
          rlp::Item::Uint(tx.nonce),
          rlp::Item::Uint(tx.max_priority_fee_per_gas),
          rlp::Item::Uint(tx.max_fee_per_gas),
          rlp::Item::Uint(tx.gas_limit),
          rlp::Item::String(std::move(to)),
          rlp::Item::Uint(tx.value),
          rlp::Item::String(tx.data),
          rlp::Item::List({})};
}

// The type byte stands in front of the list, not inside it, which is why DecodeSigned skips one
// byte before decoding.
Bytes Typed(const rlp::Item& list) {
  Bytes out{kType};
  Bytes body = rlp::Encode(list);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A signature scalar as RLP's integer: no leading zeros.
rlp::Item Scalar(const Hash& h) { return rlp::Item::Uint(FromWord(h)); }

Result<uint64_t> ToU64(const rlp::Item& item, const char* name) {
  auto v = rlp::ToUint(item);
  if (!v) return Fail(Error::Wrap(name, v.error()));
  // Compared while still a U256, before the cast narrows it: 2^64 - 1 passes and 2^64 is refused.
  if (*v > std::numeric_limits<uint64_t>::max()) return Fail(std::string(name) + ": does not fit 64 bits");
  return static_cast<uint64_t>(*v);
}

Result<U256> ToU256(const rlp::Item& item, const char* name) {
  auto v = rlp::ToUint(item);
  if (!v) return Fail(Error::Wrap(name, v.error()));
  return *v;
}

}  // namespace

Hash SigningHash(const Eip1559Tx& tx) { return Keccak256(Typed(rlp::Item::List(UnsignedFields(tx)))); }

SignedTx Assemble(const Eip1559Tx& tx, const Signature& signature) {
  std::vector<rlp::Item> fields = UnsignedFields(tx);
  fields.push_back(rlp::Item::Uint(signature.y_parity));
  fields.push_back(Scalar(signature.r));
  fields.push_back(Scalar(signature.s));
  SignedTx signed_tx;
  signed_tx.raw = Typed(rlp::Item::List(std::move(fields)));
  // Covers the signature too, so it differs from the SigningHash of the same transaction.
  signed_tx.hash = Keccak256(signed_tx.raw);
  return signed_tx;
}

Result<DecodedTx> DecodeSigned(ByteView raw) {
  if (raw.empty() || raw[0] != kType) return Fail("transaction is not of type 2");
  auto decoded = rlp::Decode(raw.subspan(1), {.max_depth = 4, .max_items = 64});
  if (!decoded) return Fail(Error::Wrap("transaction", decoded.error()));
  const rlp::Item& list = *decoded;
  // The exact count also makes the fixed indexes f[0] to f[11] below valid.
  if (!list.is_list || list.items.size() != 12) return Fail("transaction: not a list of twelve fields");
  const auto& f = list.items;
  DecodedTx out;
  MORVA_TRY(out.tx.chain_id, ToU64(f[0], "chain id"));
  MORVA_TRY(out.tx.nonce, ToU64(f[1], "nonce"));
  MORVA_TRY(out.tx.max_priority_fee_per_gas, ToU256(f[2], "max priority fee"));
  MORVA_TRY(out.tx.max_fee_per_gas, ToU256(f[3], "max fee"));
  MORVA_TRY(out.tx.gas_limit, ToU64(f[4], "gas limit"));
  if (f[5].is_list || (f[5].bytes.size() != 0 && f[5].bytes.size() != 20))
    return Fail("transaction: destination is not an address");
  // An empty string leaves `to` unset, the contract creation that UnsignedFields writes the same
  // way.
  if (f[5].bytes.size() == 20) {
    std::array<uint8_t, 20> to{};
    std::copy(f[5].bytes.begin(), f[5].bytes.end(), to.begin());
    out.tx.to = Address(to);
  }
  MORVA_TRY(out.tx.value, ToU256(f[6], "value"));
  if (f[7].is_list) return Fail("transaction: data is a list");
  out.tx.data = f[7].bytes;
  // Eip1559Tx has no field for an access list; dropping a non-empty one would give a transaction
  // whose SigningHash no longer matches its signature.
  if (!f[8].is_list || !f[8].items.empty()) return Fail("transaction: access list is not empty");
  MORVA_TRY(U256 parity, ToU256(f[9], "y parity"));
  if (parity > 1) return Fail("transaction: y parity is not 0 or 1");
  out.signature.y_parity = static_cast<uint8_t>(parity);
  MORVA_TRY(U256 r, ToU256(f[10], "r"));
  MORVA_TRY(U256 s, ToU256(f[11], "s"));
  // Scalar dropped leading zeros, so r or s may arrive shorter than 32 bytes; going through U256
  // restores the full word.
  out.signature.r = ToWord(r);
  out.signature.s = ToWord(s);
  return out;
}

}  // namespace morva::chain
