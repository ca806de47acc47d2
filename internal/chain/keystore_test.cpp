// Keystores against the Web3 Secret Storage vectors, and the key sources of the settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/chain/key_loader.h"
#include "internal/chain/keystore.h"
#include "internal/platform/text.h"

namespace morva::chain {
namespace {

// Both vectors below hold this key. It has no 0x because it is compared with ToHexNoPrefix.
constexpr std::string_view kVectorKey = "7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d";

// Has no address member, so parsing it leaves the optional address unset.
constexpr std::string_view kScryptVector = R"({
  "crypto": {
    "cipher": "aes-128-ctr",
    "cipherparams": {"iv": "83dbcc02d8ccb40e466191a123791e0e"},
    "ciphertext": "d172bf743a674da9cdad04534d56926ef8358534d458fffccd4e6ad2fbde479c",
    "kdf": "scrypt",
    "kdfparams": {"dklen": 32, "n": 262144, "p": 8, "r": 1,
                  "salt": "ab0c7876052600dd703518d6fc3fe8984592145b591fc8fb5c6d43190334ba19"},
    "mac": "2103ac29920d71da29f15d75b4a16dbe95cfd7ff8faea1056c33131d846e3097"
  },
  "id": "3198bc9c-6672-5ab3-d995-4942343ae5b6",
  "version": 3
})";

// Also the base text for the malformed files below and the keystore for the loader tests. It too
// has no address, so LoadSigner's comparison of addresses does not run on it.
constexpr std::string_view kPbkdf2Vector = R"({
  "crypto": {
    "cipher": "aes-128-ctr",
    "cipherparams": {"iv": "6087dab2f9fdbbfaddc31a909735c1e6"},
    "ciphertext": "5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46",
    "kdf": "pbkdf2",
    "kdfparams": {"c": 262144, "dklen": 32, "prf": "hmac-sha256",
                  "salt": "ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},
    "mac": "517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"
  },
  "id": "3198bc9c-6672-5ab3-d995-4942343ae5b6",
  "version": 3
})";

// Runs both KDF branches at full cost, twice each, as the wrong password needs a derivation of its
// own before its MAC can fail.
TEST(KeystoreTest, DecryptsTheStandardVectors) {
  for (std::string_view vector : {kScryptVector, kPbkdf2Vector}) {
    auto ks = ParseKeystore(vector);
    ASSERT_TRUE(ks.has_value()) << ks.error().message();
    auto key = DecryptKeystore(*ks, AsBytes("testpassword"));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(ToHexNoPrefix(key->view()), kVectorKey);

    // A trailing blank makes a different password, which shows that DecryptKeystore does not trim.
    auto wrong = DecryptKeystore(*ks, AsBytes("testpassword "));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().Is(kWrongPassword));
    EXPECT_EQ(wrong.error().message(), "wrong password (MAC mismatch)");
  }
}

// Only parses, so even the file asking for 100000000 iterations is refused at once, with no KDF
// run.
TEST(KeystoreTest, RefusesMalformedAndCostlyFiles) {
  const std::string base(kPbkdf2Vector);
  // Changes the first occurrence in a fresh copy of the base. `from` must occur there: otherwise
  // find gives npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // `error` is a fragment the message must contain. Each file should break one rule only, as the
  // parser stops at the first it meets. For scrypt, 1073741824 is 2^30, a power of two, so it gets
  // past that test and fails on cost, while 262143 fails as no power of two.
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {with(R"("version": 3)", R"("version": 1)"), "version 3"},
      {with("aes-128-ctr", "aes-128-cbc"), "aes-128-ctr"},
      {with(R"("kdf": "pbkdf2")", R"("kdf": "bcrypt")"), "scrypt or pbkdf2"},
      {with("hmac-sha256", "hmac-sha512"), "hmac-sha256"},
      {with(R"("c": 262144)", R"("c": 100000000)"), "iterations"},
      {with(R"("c": 262144)", R"("c": -1)"), "positive integer"},
      {with("6087dab2f9fdbbfaddc31a909735c1e6", "6087dab2"), "iv"},
      {with("5318b4d5", "zz18b4d5"), "ciphertext"},
      {with(R"("dklen": 32)", R"("dklen": 16)"), "dklen"},
      {"[]", "object"},
      {"{", "keystore"},
      {std::string(kScryptVector).replace(std::string(kScryptVector).find("262144"), 6, "1073741824"), "scrypt"},
      {std::string(kScryptVector).replace(std::string(kScryptVector).find("262144"), 6, "262143"), "power of two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    auto ks = ParseKeystore(c.text);
    ASSERT_FALSE(ks.has_value());
    EXPECT_NE(ks.error().message().find(c.error), std::string::npos) << ks.error().message();
  }
}

// A directory of files for one test, removed afterwards.
class KeyFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the pattern holds the real directory name afterwards. If
  // it fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "keyfilesXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates parent directories as needed and replaces a file of the same name. The mode is set by
  // chmod after the stream has closed, so the umask does not alter it and a read-only mode does
  // not hinder the writing.
  std::string Write(const std::string& name, std::string_view content, mode_t mode) {
    std::string path = (dir_ / name).string();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path dir_;
};

// The value and the key file hold one key, with and without 0x, and must give the same known
// address. The keystore holds the vector key, so it is compared with a signer made from that key
// directly.
TEST_F(KeyFiles, EachSourceGivesTheSameSigner) {
  const std::string key = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
  const std::string hardhat0 = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

  auto from_value = LoadSigner({.private_key = key});
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_EQ(from_value->address().ToChecksumHex(), hardhat0);

  // The line feed at the end must not count as part of the key.
  auto from_file = LoadSigner({.private_key_file = Write("key", key.substr(2) + "\n", 0600)});
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
  EXPECT_EQ(from_file->address().ToChecksumHex(), hardhat0);

  // The password file's line end is not part of the password.
  auto from_keystore = LoadSigner({.keystore_file = Write("ks.json", kPbkdf2Vector, 0644),
                                   .keystore_password_file = Write("pw", "testpassword\n", 0400)});
  ASSERT_TRUE(from_keystore.has_value()) << from_keystore.error().message();
  EXPECT_EQ(ToHexNoPrefix(from_keystore->address().bytes()),
            ToHexNoPrefix(Signer::FromHex(kVectorKey)->address().bytes()));

  // All lower case carries no checksum and is accepted.
  EXPECT_TRUE(CheckWalletAddress(from_value->address(), ToLower(hardhat0)).has_value());
  auto other = CheckWalletAddress(from_value->address(), "0x70997970C51812dc3A010C7d01b50e0d17dc79C8");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "the key's address 0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266 is not WALLET_ADDRESS "
            "0x70997970C51812dc3A010C7d01b50e0d17dc79C8");
  // The same address with only its first letter's case changed: mixed case is held to the
  // checksum, so this is refused although the bytes agree.
  EXPECT_FALSE(CheckWalletAddress(from_value->address(), "0xF39Fd6e51aad88F6F4ce6aB8827279cffFb92266").has_value());
}

TEST_F(KeyFiles, RefusalsSayWhatIsWrongAndNeverTheKey) {
  const std::string key = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
  const std::string open_key = Write("open", key, 0644);
  // All files are written while the array is built, before the loop runs, so cases that share a
  // name share its last content and mode. "pw" ends up holding "x", which is as wrong a password
  // as "nope". The group-readable password file has a name of its own, pw2, because its mode must
  // last. The bad key drops three digits and gains "xyz", staying at 64 characters so that it
  // passes the length check and fails on a character.
  struct Case {
    KeySettings settings;
    std::string error;
  } cases[] = {
      {{}, "no signing key"},
      {{.private_key = key, .private_key_file = open_key}, "more than one signing key"},
      {{.private_key = key.substr(1)}, "PRIVATE_KEY: private key must be 64 hex digits"},
      {{.private_key_file = open_key}, "PRIVATE_KEY_FILE: " + open_key + " is readable by group or others (mode 0644)"},
      {{.private_key_file = (dir_ / "missing").string()}, "PRIVATE_KEY_FILE: cannot open"},
      {{.private_key_file = Write("bad", key.substr(3) + "xyz", 0600)}, "PRIVATE_KEY_FILE: private key has a character"},
      {{.keystore_file = Write("ks.json", kPbkdf2Vector, 0600)}, "KEYSTORE_FILE needs KEYSTORE_PASSWORD_FILE"},
      {{.keystore_file = Write("ks.json", kPbkdf2Vector, 0600), .keystore_password_file = Write("pw", "nope\n", 0600)},
       "KEYSTORE_FILE: wrong password (MAC mismatch)"},
      {{.keystore_file = Write("ks.json", kPbkdf2Vector, 0600), .keystore_password_file = Write("pw2", "testpassword", 0640)},
       "KEYSTORE_PASSWORD_FILE: "},
      {{.keystore_password_file = Write("pw", "x", 0600)}, "KEYSTORE_PASSWORD_FILE is set without KEYSTORE_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto signer = LoadSigner(c.settings);
    ASSERT_FALSE(signer.has_value());
    // Compares the start of the message, so the name of the setting must come first.
    EXPECT_EQ(signer.error().message().substr(0, c.error.size()), c.error) << signer.error().message();
    // Looks for 20 digits from offset 3, a stretch that the shortened keys in the cases above
    // still contain.
    EXPECT_EQ(signer.error().message().find(key.substr(3, 20)), std::string::npos);
  }
}

// Mode 0440 has a group bit, so only the place of the file can let it through.
TEST_F(KeyFiles, CredentialsDirectoryFilesMayBeGroupReadable) {
  const std::string key = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
  const std::string credential = Write("credentials/private-key", key, 0440);
  auto signer = LoadSigner({.private_key_file = credential, .credentials_directory = (dir_ / "credentials").string()});
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  // The same file outside that directory (a sibling with a similar name) is refused.
  const std::string sibling = Write("credentials-other/private-key", key, 0440);
  // A plain comparison of path prefixes would accept this one, as "credentials-other" begins with
  // "credentials".
  EXPECT_FALSE(LoadSigner({.private_key_file = sibling, .credentials_directory = (dir_ / "credentials").string()}));
  // The text of this path begins with the credentials directory but leads out again through "..",
  // so it has to be resolved before it is judged.
  EXPECT_FALSE(LoadSigner({.private_key_file = (dir_ / "credentials/../credentials-other/private-key").string(),
                           .credentials_directory = (dir_ / "credentials").string()}));
}

}  // namespace
}  // namespace morva::chain
