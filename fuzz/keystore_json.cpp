// Keystore files of arbitrary text, parsed without running their key derivation: never a crash,
// and an accepted file has the sizes decryption relies on and a bounded cost.
#include "fuzz/check.h"
#include "internal/chain/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::chain;
  auto ks = ParseKeystore(morva::fuzz::Text(data, size));
  if (!ks) {
    MORVA_FUZZ_CHECK(!ks.error().message().empty(), "a rejected file says why");
    return 0;
  }
  MORVA_FUZZ_CHECK(ks->iv.size() == 16 && ks->ciphertext.size() == 32, "iv and ciphertext have their sizes");
  MORVA_FUZZ_CHECK(ks->dklen >= 32 && ks->dklen <= 64, "the derived key covers the MAC half");
  if (ks->kdf == Keystore::Kdf::kScrypt)
    MORVA_FUZZ_CHECK(ks->scrypt_n * ks->scrypt_r * ks->scrypt_p <= (uint64_t(1) << 24), "scrypt's cost is bounded");
  return 0;
}
