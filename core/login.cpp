/*
 * Builds the relay login. The challenge, made of the login label, ':' and the account name, goes
 * through AuthDigest and is signed with the account key. The body carries address, hex public key
 * and hex signature in a fixed key order.
 */
#include "core/login.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace core {

std::string LoginChallenge(std::string_view account) {
  std::string c(cx1::crypto::LoginLabel);
  c += ':';
  c.append(account);
  return c;
}

base::Result<std::string> LoginBody(std::string_view account, const cx1::crypto::PrivateKey& key) {
  auto digest = cx1::crypto::AuthDigest(base::asBytes(LoginChallenge(account)));
  auto sig = cx1::crypto::Sign(key, digest);
  if (!sig) return base::failf("auth sign: %w", sig.error());
  nlohmann::ordered_json body;
  body["address"] = std::string(account);
  body["pubkey_hex"] = base::hexEncode(cx1::crypto::PublicBytes(key));
  body["sig"] = base::hexEncode(*sig);
  // Invalid UTF-8 in the account name is replaced rather than thrown on.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace core
