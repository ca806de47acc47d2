// The service's signing key and what it does: its address, and recoverable secp256k1 signatures
// of EIP-1559 transactions (libsecp256k1, deterministic nonces, low s). The key lives in a
// SecretBytes; the type has no way to print, compare or copy it, and no error mentions it.
//
//   MORVA_TRY(chain::Signer signer, chain::LoadSigner(settings));        // key_loader.h
//   if (signer.address() != wallet) ...refuse to start...
//   MORVA_TRY(chain::SignedTx tx, signer.Sign(eip1559));                  // tx.raw, tx.hash
//
// Signing is const and safe from several threads at once.
#pragma once

#include <string_view>

#include "internal/chain/address.h"
#include "internal/chain/bytes.h"
#include "internal/chain/secret.h"
#include "internal/chain/transaction.h"
#include "internal/platform/error.h"

namespace morva::chain {

class Signer {
 public:
  // Exactly 32 bytes, a valid secp256k1 secret (not zero, below the curve order).
  static Result<Signer> FromSecret(SecretBytes key);
  // 64 hex digits, with or without "0x"; surrounding blanks and line ends are ignored.
  static Result<Signer> FromHex(std::string_view hex);

  // A moved-from signer has no key and refuses to sign.
  Signer(Signer&&) noexcept = default;
  Signer& operator=(Signer&&) noexcept = default;

  const Address& address() const { return address_; }

  // A signature of a 32-byte digest.
  Result<Signature> SignHash(const Hash& digest) const;
  // The transaction signed: its raw bytes and hash.
  Result<SignedTx> Sign(const Eip1559Tx& tx) const;

 private:
  Signer(SecretBytes key, const Address& address) : key_(std::move(key)), address_(address) {}
  SecretBytes key_;
  Address address_;
};

// The address whose key made `signature` over `digest`.
Result<Address> RecoverAddress(const Hash& digest, const Signature& signature);

}  // namespace morva::chain
