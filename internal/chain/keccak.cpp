/*
 * Hashes the view with Crypto++ in one update; Final fills the Hash with the 32-byte digest.
 */
#include "internal/chain/keccak.h"

#include <cryptopp/keccak.h>

namespace morva::chain {

Hash Keccak256(ByteView data) {
  CryptoPP::Keccak_256 hasher;
  hasher.Update(data.data(), data.size());
  Hash out;
  hasher.Final(out.data());
  return out;
}

}  // namespace morva::chain
