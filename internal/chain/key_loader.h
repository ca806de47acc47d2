// Where the signing key comes from, as the settings name it: the key itself (PRIVATE_KEY), a
// file holding it (PRIVATE_KEY_FILE, e.g. a systemd credential), or an encrypted keystore with
// its password in a file (KEYSTORE_FILE, KEYSTORE_PASSWORD_FILE). Exactly one source is used;
// two at once are refused rather than one silently winning.
//
// Files holding secrets (the key file, the password file) must not be readable by group or
// others, unless they lie inside the credentials directory systemd made for the service
// (LoadCredential=, $CREDENTIALS_DIRECTORY), which only the service can read.
#pragma once

#include <string>
#include <string_view>

#include "internal/chain/address.h"
#include "internal/chain/signer.h"
#include "internal/platform/error.h"

namespace morva::chain {

struct KeySettings {
  std::string private_key = {};             // PRIVATE_KEY: 64 hex digits, "0x" optional
  std::string private_key_file = {};        // PRIVATE_KEY_FILE: a file with the hex key (trimmed)
  std::string keystore_file = {};           // KEYSTORE_FILE: Web3 Secret Storage v3 JSON
  std::string keystore_password_file = {};  // KEYSTORE_PASSWORD_FILE: first line is the password
  std::string credentials_directory = {};   // $CREDENTIALS_DIRECTORY when systemd set it, else empty
};

// The signer for the configured source. Errors name the setting and what is wrong (never the
// key): "PRIVATE_KEY_FILE: /etc/morva/key is readable by group or others (mode 0644); chmod 600
// it", "KEYSTORE_FILE: wrong password (MAC mismatch)".
Result<Signer> LoadSigner(const KeySettings& settings);

// Fails unless `wallet_address` (the WALLET_ADDRESS setting) is the key's address:
// "the key's address 0x... is not WALLET_ADDRESS 0x...".
Status CheckWalletAddress(const Address& key_address, std::string_view wallet_address);

}  // namespace morva::chain
