#include "internal/chain/signer.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <sys/random.h>

#include <algorithm>
#include <array>

#include "internal/chain/keccak.h"
#include "internal/platform/text.h"

namespace morva::chain {
namespace {

// One context for the process, randomised once against side channels; after that libsecp256k1
// only reads it, so threads may share it.
const secp256k1_context* SharedContext() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    std::array<uint8_t, 32> seed{};
    if (getrandom(seed.data(), seed.size(), 0) == static_cast<ssize_t>(seed.size())) {
      // A failed randomisation leaves the context as safe as an unrandomised one.
      if (secp256k1_context_randomize(c, seed.data()) != 1) seed[0] = 0;
    }
    Wipe(seed);
    return c;
  }();
  return ctx;
}

Address AddressOfPublicKey(const secp256k1_pubkey& pubkey) {
  std::array<uint8_t, 65> serialized{};
  size_t len = serialized.size();
  secp256k1_ec_pubkey_serialize(SharedContext(), serialized.data(), &len, &pubkey,
                                SECP256K1_EC_UNCOMPRESSED);
  // The address is the last 20 bytes of keccak(X || Y), the 0x04 prefix left out.
  Hash h = Keccak256(ByteView(serialized).subspan(1));
  std::array<uint8_t, 20> raw{};
  std::copy(h.begin() + 12, h.end(), raw.begin());
  return Address(raw);
}

}  // namespace

Result<Signer> Signer::FromSecret(SecretBytes key) {
  if (key.size() != 32) return Fail("private key must be 32 bytes");
  const secp256k1_context* ctx = SharedContext();
  if (secp256k1_ec_seckey_verify(ctx, key.data()) != 1)
    return Fail("private key is not a valid secp256k1 key (zero or not below the curve order)");
  secp256k1_pubkey pubkey;
  if (secp256k1_ec_pubkey_create(ctx, &pubkey, key.data()) != 1) return Fail("private key: no public key");
  Address address = AddressOfPublicKey(pubkey);
  return Signer(std::move(key), address);
}

Result<Signer> Signer::FromHex(std::string_view hex) {
  hex = Trim(hex);
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  // The text itself is never repeated in an error.
  if (hex.size() != 64) return Fail("private key must be 64 hex digits (32 bytes)");
  SecretBytes key(32);
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("private key has a character that is not a hex digit");
    key.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return FromSecret(std::move(key));
}

Result<Signature> Signer::SignHash(const Hash& digest) const {
  if (key_.size() != 32) return Fail("signer has no key (moved from)");
  const secp256k1_context* ctx = SharedContext();
  secp256k1_ecdsa_recoverable_signature sig;
  // The default nonce function is RFC 6979's: the same digest and key give the same signature.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key_.data(), nullptr, nullptr) != 1)
    return Fail("signing failed");
  std::array<uint8_t, 64> compact{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact.data(), &recid, &sig);
  // libsecp256k1 always yields s in the lower half, as EIP-2 requires.
  Signature out;
  std::copy(compact.begin(), compact.begin() + 32, out.r.begin());
  std::copy(compact.begin() + 32, compact.end(), out.s.begin());
  out.y_parity = static_cast<uint8_t>(recid);
  return out;
}

Result<SignedTx> Signer::Sign(const Eip1559Tx& tx) const {
  MORVA_TRY(Signature signature, SignHash(SigningHash(tx)));
  return Assemble(tx, signature);
}

Result<Address> RecoverAddress(const Hash& digest, const Signature& signature) {
  const secp256k1_context* ctx = SharedContext();
  if (signature.y_parity > 1) return Fail("signature: y parity is not 0 or 1");
  std::array<uint8_t, 64> compact{};
  std::copy(signature.r.begin(), signature.r.end(), compact.begin());
  std::copy(signature.s.begin(), signature.s.end(), compact.begin() + 32);
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact.data(), signature.y_parity) != 1)
    return Fail("signature: r or s out of range");
  secp256k1_pubkey pubkey;
  if (secp256k1_ecdsa_recover(ctx, &pubkey, &sig, digest.data()) != 1)
    return Fail("signature: no public key recovers from it");
  return AddressOfPublicKey(pubkey);
}

}  // namespace morva::chain
