#pragma once
// The relay login: a BIP-340 signature over the login digest of a challenge that
// holds only the login label and the account name.
#include <string>
#include <string_view>

#include "base/error.h"
#include "cx1/crypto.h"

namespace core {

// "cx1-login-v01:" followed by the account name.
std::string LoginChallenge(std::string_view account);

// The body of POST /v1/auth: {"address":…,"pubkey_hex":…,"sig":…} in that order.
// A signing failure reads "auth sign: %w".
base::Result<std::string> LoginBody(std::string_view account, const cx1::crypto::PrivateKey& key);

}  // namespace core
