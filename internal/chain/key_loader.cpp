/*
 * Turns the key settings into a Signer. LoadSigner first settles that exactly one source is set,
 * then takes the key from the setting itself, from a key file or from a keystore. Both file routes
 * read through ReadFileInto, which bounds the size and, for secrets, checks the mode. Errors gain
 * the name of the setting at fault on their way out. CheckWalletAddress is a separate step for the
 * caller, made with the address of the loaded signer.
 */
#include "internal/chain/key_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/chain/keystore.h"
#include "internal/platform/text.h"

namespace morva::chain {
namespace {

// Bounds the key file and the password file alike.
constexpr size_t kMaxSecretFileBytes = 4096;
// The same 64 KiB that ParseKeystore accepts, so a file that passes here is not refused there for
// its size.
constexpr size_t kMaxKeystoreFileBytes = 64 * 1024;

// Resolves links and ".." in both paths, then looks at the way from the directory to the file. For
// /run/cred, the file /run/cred/key gives "key" and is inside, while /run/cred-other/key gives
// "../cred-other/key" and is not. The directory itself gives "." and does not count. An empty
// setting or a failed lookup means outside, so the mode check stays in force.
bool InsideDirectory(const std::string& path, const std::string& directory) {
  if (directory.empty()) return false;
  std::error_code ec;
  auto file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto dir = std::filesystem::weakly_canonical(directory, ec);
  if (ec) return false;
  auto rel = file.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Reads a whole file of at most `limit` bytes into `out`, a buffer of limit + 1 bytes, so that a
// longer file is noticed. `secret` adds the check of the file's mode.
Status ReadFileInto(const std::string& path, SecretBytes& out, size_t limit, bool secret,
                    const std::string& credentials_directory) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(Errorf("cannot open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so type and mode belong to the file that is then read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(Errorf("%s is not a regular file", path));
  }
  // Any group or other bit counts, not just the read bits: 0640 & 077 is 040 and refused, 0600 &
  // 077 is 0 and passes.
  if (secret && (st.st_mode & 077) != 0 && !InsideDirectory(path, credentials_directory)) {
    close(fd);
    return Fail(Errorf("%s is readable by group or others (mode %04o); chmod 600 it", path,
                       static_cast<unsigned>(st.st_mode & 07777)));
  }
  out = SecretBytes(limit + 1);
  size_t got = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer. A full
  // buffer means limit + 1 bytes, which the check after the loop refuses.
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      close(fd);
      return Fail(Errorf("cannot read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > limit) return Fail(Errorf("%s is larger than %d bytes", path, static_cast<int>(limit)));
  out.Shrink(got);
  return Ok();
}

// A view, not a copy: the buffer must outlive it and keep its size.
std::string_view AsText(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Leaves errors without the setting's name, which LoadSigner puts in front.
Result<Signer> FromKeyFile(const KeySettings& s) {
  SecretBytes content;
  MORVA_RETURN_IF_ERROR(ReadFileInto(s.private_key_file, content, kMaxSecretFileBytes, true, s.credentials_directory));
  return Signer::FromHex(AsText(content));
}

// Names the setting in its own errors, because two files are involved and the caller could not
// tell which one failed.
Result<Signer> FromKeystore(const KeySettings& s) {
  SecretBytes password;
  auto read_password = ReadFileInto(s.keystore_password_file, password, kMaxSecretFileBytes, true,
                                    s.credentials_directory);
  if (!read_password) return Fail(Error::Wrap("KEYSTORE_PASSWORD_FILE", read_password.error()));
  // The password is the first line, without its line end; blanks are part of it.
  std::string_view text = AsText(password);
  // Without a line feed, find gives npos and the whole text is kept. "pw\r\n" becomes "pw\r" here
  // and "pw" on the next line.
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);

  SecretBytes file;
  // The mode is not checked here, because the key in this file is encrypted; 0644 is accepted.
  auto read_file = ReadFileInto(s.keystore_file, file, kMaxKeystoreFileBytes, false, s.credentials_directory);
  if (!read_file) return Fail(Error::Wrap("KEYSTORE_FILE", read_file.error()));
  auto keystore = ParseKeystore(AsText(file));
  if (!keystore) return Fail(Error::Wrap("KEYSTORE_FILE", keystore.error()));
  auto key = DecryptKeystore(*keystore, AsBytes(text));
  if (!key) return Fail(Error::Wrap("KEYSTORE_FILE", key.error()));
  auto signer = Signer::FromSecret(std::move(*key));
  if (!signer) return Fail(Error::Wrap("KEYSTORE_FILE", signer.error()));
  // The address in the file is optional and only a claim; when present it must match the one
  // derived from the decrypted key.
  if (keystore->address && *keystore->address != signer->address())
    return Fail(Errorf("KEYSTORE_FILE: the file says address %s but its key is %s's",
                       keystore->address->ToChecksumHex(), signer->address().ToChecksumHex()));
  return signer;
}

}  // namespace

Result<Signer> LoadSigner(const KeySettings& s) {
  // Comes before the count, which leaves the password file out. A lone password file would
  // otherwise be reported as no key at all.
  if (!s.keystore_password_file.empty() && s.keystore_file.empty())
    return Fail("KEYSTORE_PASSWORD_FILE is set without KEYSTORE_FILE");
  // Each test adds 0 or 1, giving the number of sources set.
  int sources = !s.private_key.empty() + !s.private_key_file.empty() + !s.keystore_file.empty();
  if (sources == 0) return Fail("no signing key: set PRIVATE_KEY, PRIVATE_KEY_FILE or KEYSTORE_FILE");
  if (sources > 1) return Fail("more than one signing key: set only one of PRIVATE_KEY, PRIVATE_KEY_FILE, KEYSTORE_FILE");

  if (!s.private_key.empty()) {
    auto signer = Signer::FromHex(s.private_key);
    if (!signer) return Fail(Error::Wrap("PRIVATE_KEY", signer.error()));
    return signer;
  }
  if (!s.private_key_file.empty()) {
    auto signer = FromKeyFile(s);
    if (!signer) return Fail(Error::Wrap("PRIVATE_KEY_FILE", signer.error()));
    return signer;
  }
  if (s.keystore_password_file.empty()) return Fail("KEYSTORE_FILE needs KEYSTORE_PASSWORD_FILE");
  return FromKeystore(s);
}

// Both sides are compared as parsed addresses, so the letter case of an accepted spelling does not
// matter.
Status CheckWalletAddress(const Address& key_address, std::string_view wallet_address) {
  auto wallet = Address::Parse(Trim(wallet_address));
  if (!wallet) return Fail(Error::Wrap("WALLET_ADDRESS", wallet.error()));
  if (*wallet != key_address)
    return Fail(Errorf("the key's address %s is not WALLET_ADDRESS %s", key_address.ToChecksumHex(),
                       wallet->ToChecksumHex()));
  return Ok();
}

}  // namespace morva::chain
