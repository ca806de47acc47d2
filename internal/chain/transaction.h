// EIP-1559 (type 2) transactions: the fields, the digest that is signed, and the raw bytes that
// are broadcast (0x02 || rlp([chainId, nonce, maxPriorityFeePerGas, maxFeePerGas, gasLimit, to,
// value, data, accessList, yParity, r, s])). The access list is always empty. The hash of the
// raw bytes is the transaction's hash, the key of a rebroadcast.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/chain/address.h"
#include "internal/chain/bytes.h"
#include "internal/chain/quantity.h"
#include "internal/platform/error.h"

namespace morva::chain {

struct Eip1559Tx {
  uint64_t chain_id = 0;
  uint64_t nonce = 0;
  U256 max_priority_fee_per_gas = 0;  // wei per gas
  U256 max_fee_per_gas = 0;           // wei per gas
  uint64_t gas_limit = 0;
  std::optional<Address> to;  // empty only for a contract creation
  U256 value = 0;             // wei
  Bytes data;

  friend bool operator==(const Eip1559Tx&, const Eip1559Tx&) = default;
};

// A recoverable secp256k1 signature with s in the lower half of the order (EIP-2).
struct Signature {
  Hash r{};
  Hash s{};
  uint8_t y_parity = 0;  // 0 or 1

  friend bool operator==(const Signature&, const Signature&) = default;
};

struct SignedTx {
  Bytes raw;  // what eth_sendRawTransaction takes
  Hash hash;  // keccak(raw)
};

// keccak(0x02 || rlp(the nine unsigned fields)): what the key signs.
Hash SigningHash(const Eip1559Tx& tx);
// The raw bytes and their hash for a transaction and its signature.
SignedTx Assemble(const Eip1559Tx& tx, const Signature& signature);

// Reads raw type-2 bytes back (a stored row, a node's answer). Fails on another type, a
// non-empty access list, non-canonical encoding or fields out of range.
struct DecodedTx {
  Eip1559Tx tx;
  Signature signature;
};
Result<DecodedTx> DecodeSigned(ByteView raw);

}  // namespace morva::chain
