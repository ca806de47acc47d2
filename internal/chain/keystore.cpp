/*
 * Reads version 3 keystores and recovers the key inside. ParseKeystore checks form, sizes and
 * costs and fills a Keystore without running the KDF. DecryptKeystore then derives a key from the
 * password, compares the MAC and only after that decrypts. It does not repeat the parser's checks:
 * the 16-byte iv, the dklen of at least 32 and the bounded costs are preconditions for a Keystore
 * built any other way.
 */
#include "internal/chain/keystore.h"

#include <cryptopp/scrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "internal/platform/json.h"
#include "internal/chain/keccak.h"

namespace morva::chain {

// Returned for any MAC mismatch, so a damaged ciphertext or mac gives it as well as a wrong
// password.
const Error kWrongPassword = Error::Sentinel("wrong password (MAC mismatch)");

namespace {

constexpr size_t kMaxKeystoreBytes = 64 * 1024;
// scrypt's memory is 128·r·N bytes: up to 1 GiB, four times geth's standard (N=2^18, r=8).
constexpr uint64_t kMaxScryptMemory = uint64_t(1) << 30;
// Its work is N·r·p block mixes: up to 2^24, eight times geth's standard.
constexpr uint64_t kMaxScryptWork = uint64_t(1) << 24;
// Also keeps the count well within int, to which it is cast for OpenSSL.
constexpr uint64_t kMaxPbkdf2Iterations = 10'000'000;

// The caller must already know that `object` is a JSON object. `what` names it in the message, as
// in: keystore: crypto has no "mac". The result points into the parsed document, which must
// outlive it.
Result<const json::Value*> Member(const json::Value& object, std::string_view key, const char* what) {
  const json::Value* v = json::Find(object, key);
  if (v == nullptr) return Fail(Errorf("keystore: %s has no \"%s\"", what, std::string(key)));
  return v;
}

Result<std::string> StringMember(const json::Value& object, std::string_view key, const char* what) {
  MORVA_TRY(const json::Value* v, Member(object, key, what));
  if (!v->is_string()) return Fail(Errorf("keystore: \"%s\" is not a string", std::string(key)));
  return v->get<std::string>();
}

// Negative numbers fail the type test. Zero gets its own message, since none of the sizes and
// costs read this way may be zero.
Result<uint64_t> UintMember(const json::Value& object, std::string_view key, const char* what) {
  MORVA_TRY(const json::Value* v, Member(object, key, what));
  if (!v->is_number_unsigned()) return Fail(Errorf("keystore: \"%s\" is not a positive integer", std::string(key)));
  uint64_t n = v->get<uint64_t>();
  if (n == 0) return Fail(Errorf("keystore: \"%s\" is zero", std::string(key)));
  return n;
}

// Bare hex is accepted because keystore files usually write their values without 0x, as the
// standard vectors do.
Result<Bytes> HexMember(const json::Value& object, std::string_view key, const char* what) {
  MORVA_TRY(std::string text, StringMember(object, key, what));
  auto bytes = ParseHex(text, /*allow_bare=*/true);
  if (!bytes) return Fail(Error::Wrap("keystore: \"" + std::string(key) + "\"", bytes.error()));
  return *bytes;
}

}  // namespace

Result<Keystore> ParseKeystore(std::string_view json_text) {
  if (json_text.size() > kMaxKeystoreBytes) return Fail("keystore: file is larger than 64 KiB");
  auto parsed = json::Parse(json_text);
  if (!parsed) return Fail(Error::Wrap("keystore", parsed.error()));
  const json::Value& root = *parsed;
  if (!root.is_object()) return Fail("keystore: not a JSON object");

  MORVA_TRY(const json::Value* version, Member(root, "version", "the file"));
  // The type test comes first, so "3" as a string is refused before get is called.
  if (!version->is_number_integer() || version->get<int64_t>() != 3)
    return Fail("keystore: only version 3 is supported");
  // Older geth files spell it "Crypto".
  const json::Value* crypto = json::Find(root, "crypto");
  if (crypto == nullptr) crypto = json::Find(root, "Crypto");
  if (crypto == nullptr || !crypto->is_object()) return Fail("keystore: no \"crypto\" object");

  Keystore ks;
  MORVA_TRY(std::string cipher, StringMember(*crypto, "cipher", "crypto"));
  if (cipher != "aes-128-ctr") return Fail("keystore: only the aes-128-ctr cipher is supported");
  MORVA_TRY(const json::Value* cipherparams, Member(*crypto, "cipherparams", "crypto"));
  if (!cipherparams->is_object()) return Fail("keystore: \"cipherparams\" is not an object");
  MORVA_TRY(ks.iv, HexMember(*cipherparams, "iv", "cipherparams"));
  // OpenSSL receives only a pointer to the iv and reads a full 16-byte block, so a shorter one
  // would be read past its end.
  if (ks.iv.size() != 16) return Fail("keystore: iv is not 16 bytes");
  MORVA_TRY(ks.ciphertext, HexMember(*crypto, "ciphertext", "crypto"));
  if (ks.ciphertext.size() != 32) return Fail("keystore: ciphertext is not 32 bytes");
  MORVA_TRY(Bytes mac, HexMember(*crypto, "mac", "crypto"));
  // Must precede the copy, whose target has a fixed size.
  if (mac.size() != 32) return Fail("keystore: mac is not 32 bytes");
  std::copy(mac.begin(), mac.end(), ks.mac.begin());

  MORVA_TRY(std::string kdf, StringMember(*crypto, "kdf", "crypto"));
  MORVA_TRY(const json::Value* params, Member(*crypto, "kdfparams", "crypto"));
  if (!params->is_object()) return Fail("keystore: \"kdfparams\" is not an object");
  MORVA_TRY(uint64_t dklen, UintMember(*params, "dklen", "kdfparams"));
  // DecryptKeystore uses bytes 0 to 31 of the derived key, 16 for the cipher and 16 for the MAC,
  // so fewer than 32 would make it read beyond the buffer.
  if (dklen < 32 || dklen > 64) return Fail("keystore: dklen must be 32 to 64");
  ks.dklen = static_cast<size_t>(dklen);
  MORVA_TRY(ks.salt, HexMember(*params, "salt", "kdfparams"));
  if (ks.salt.size() > 1024) return Fail("keystore: salt is longer than 1024 bytes");

  if (kdf == "scrypt") {
    ks.kdf = Keystore::Kdf::kScrypt;
    MORVA_TRY(ks.scrypt_n, UintMember(*params, "n", "kdfparams"));
    MORVA_TRY(ks.scrypt_r, UintMember(*params, "r", "kdfparams"));
    MORVA_TRY(ks.scrypt_p, UintMember(*params, "p", "kdfparams"));
    // A power of two shares no bit with its predecessor: 262144 & 262143 is 0, while 262143 &
    // 262142 is not. The value 1 would pass that test and is excluded by n < 2.
    if (ks.scrypt_n < 2 || (ks.scrypt_n & (ks.scrypt_n - 1)) != 0)
      return Fail("keystore: scrypt n must be a power of two");
    // Checked one factor at a time so the products cannot overflow.
    if (ks.scrypt_n > kMaxScryptWork || ks.scrypt_r > kMaxScryptWork || ks.scrypt_p > kMaxScryptWork ||
        ks.scrypt_n * ks.scrypt_r > kMaxScryptWork || ks.scrypt_n * ks.scrypt_r * ks.scrypt_p > kMaxScryptWork ||
        128 * ks.scrypt_r * ks.scrypt_n > kMaxScryptMemory)
      return Fail("keystore: scrypt parameters beyond the accepted cost (N·r·p up to 2^24, 1 GiB)");
  } else if (kdf == "pbkdf2") {
    ks.kdf = Keystore::Kdf::kPbkdf2;
    MORVA_TRY(std::string prf, StringMember(*params, "prf", "kdfparams"));
    if (prf != "hmac-sha256") return Fail("keystore: pbkdf2 prf must be hmac-sha256");
    MORVA_TRY(ks.pbkdf2_c, UintMember(*params, "c", "kdfparams"));
    if (ks.pbkdf2_c > kMaxPbkdf2Iterations) return Fail("keystore: pbkdf2 iterations beyond 10000000");
  } else {
    return Fail("keystore: kdf must be scrypt or pbkdf2");
  }

  // A missing or non-string address leaves the field unset, but a string that is no address is an
  // error.
  if (const json::Value* address = json::Find(root, "address"); address != nullptr && address->is_string()) {
    auto parsed_address = Address::Parse(address->get<std::string>());
    if (!parsed_address) return Fail(Error::Wrap("keystore: \"address\"", parsed_address.error()));
    ks.address = *parsed_address;
  }
  return ks;
}

// The password is taken with its length and used as it stands; trimming a line end is the caller's
// business.
Result<SecretBytes> DecryptKeystore(const Keystore& ks, std::span<const uint8_t> password) {
  SecretBytes dk(ks.dklen);
  const char* pass = reinterpret_cast<const char*>(password.data());
  if (ks.kdf == Keystore::Kdf::kScrypt) {
    // Crypto++'s scrypt, not OpenSSL's: OpenSSL enforces RFC 7914's N < 2^(16·r), which refuses
    // the Web3 Secret Storage definition's own parameters (N = 2^18 with r = 1) and files
    // written with them.
    try {
      // Crypto++ reports failure by throwing, and so does a failed allocation; both become an
      // ordinary error here.
      CryptoPP::Scrypt scrypt;
      scrypt.DeriveKey(dk.data(), dk.size(), password.data(), password.size(), ks.salt.data(), ks.salt.size(),
                       ks.scrypt_n, ks.scrypt_r, ks.scrypt_p);
    } catch (const std::exception&) {
      return Fail("keystore: scrypt failed (out of memory?)");
    }
  } else {
    // The casts of salt length, iterations and dklen cannot overflow, given the parser's limits of
    // 1024, 10000000 and 64.
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), ks.salt.data(), static_cast<int>(ks.salt.size()),
                          static_cast<int>(ks.pbkdf2_c), EVP_sha256(), static_cast<int>(dk.size()), dk.data()) != 1)
      return Fail("keystore: pbkdf2 failed");
  }

  // The MAC covers the second 16 bytes of the derived key followed by the 32 of ciphertext, 48 in
  // all. A dklen above 32 adds bytes that are not used.
  Bytes mac_input(dk.data() + 16, dk.data() + 32);
  mac_input.insert(mac_input.end(), ks.ciphertext.begin(), ks.ciphertext.end());
  Hash mac = Keccak256(mac_input);
  Wipe(mac_input);
  // Must come before decryption: CTR mode has no check of its own and would turn a wrong password
  // into 32 plausible bytes. The comparison takes the same time wherever the first difference
  // lies.
  if (CRYPTO_memcmp(mac.data(), ks.mac.data(), mac.size()) != 0) return Fail(kWrongPassword);

  SecretBytes key(ks.ciphertext.size());
  // Owning the context frees it on each way out, including the failure below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int out_len = 0, final_len = 0;
  // AES-128 takes the first 16 bytes of dk as its key. CTR adds no padding, so 32 bytes in give 32
  // out and the final call adds none; the sum is checked all the same.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, dk.data(), ks.iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), key.data(), &out_len, ks.ciphertext.data(),
                        static_cast<int>(ks.ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), key.data() + out_len, &final_len) != 1 ||
      static_cast<size_t>(out_len + final_len) != key.size())
    return Fail("keystore: decryption failed");
  return key;
}

}  // namespace morva::chain
