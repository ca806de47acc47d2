// Encrypted key files in the Web3 Secret Storage format, version 3: a key derived from the
// password by scrypt (or PBKDF2-HMAC-SHA256), checked by MAC = keccak(dk[16..32] || ciphertext),
// and the secret key decrypted with AES-128-CTR under dk[0..16]. OpenSSL does PBKDF2 and the
// cipher, Crypto++ does scrypt (see keystore.cpp for why).
//
// Parsing and decryption are separate so a file's form can be checked (and fuzzed) without
// running its deliberately slow KDF. The KDF's cost parameters come from the file, so they are
// bounded: a hostile file cannot make the service allocate gigabytes or spin for hours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/chain/address.h"
#include "internal/chain/bytes.h"
#include "internal/chain/secret.h"
#include "internal/platform/error.h"

namespace morva::chain {

// The password does not open the file: "wrong password (MAC mismatch)".
extern const Error kWrongPassword;

struct Keystore {
  enum class Kdf { kScrypt, kPbkdf2 };
  Kdf kdf = Kdf::kScrypt;
  uint64_t scrypt_n = 0;  // a power of two
  uint64_t scrypt_r = 0;
  uint64_t scrypt_p = 0;
  uint64_t pbkdf2_c = 0;  // iterations
  size_t dklen = 32;
  Bytes salt;
  Bytes iv;          // 16 bytes
  Bytes ciphertext;  // 32 bytes: a secp256k1 key
  Hash mac{};
  std::optional<Address> address;  // the file's own claim, when it has one
};

// Reads the JSON text of a keystore (version 3, cipher aes-128-ctr, kdf scrypt or pbkdf2).
Result<Keystore> ParseKeystore(std::string_view json_text);

// The 32-byte secret key, or kWrongPassword.
Result<SecretBytes> DecryptKeystore(const Keystore& keystore, std::span<const uint8_t> password);

}  // namespace morva::chain
