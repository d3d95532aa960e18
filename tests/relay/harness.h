/*
 * Test harness for the relay. It starts the relay binary as a child process on a fresh temporary
 * database, seeds accounts through the relay's admin command, and gives tests an HTTP client
 * wrapper plus helpers that build signed login bodies and envelopes. RelayTest::SetUp writes the
 * accounts into the database before the relay process starts on it. Subclasses change the serve
 * flags by overriding serveArgs. Api sends its bearer token on every request once login fills it
 * in.
 */
#pragma once
// Runs tovra-relay as a real process on a loopback port and talks HTTP to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/secure.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace relaytest {

using testrelay::kRelay;
using testrelay::readFileText;
using testrelay::relayCmd;
using testrelay::RelayProcess;
using testrelay::TempDir;

struct Reply {
  int status = -1;  // -1: no answer at all
  std::string body;
  std::string contentType;
  // Parses with exceptions turned off, so a body that is not JSON gives a discarded value instead
  // of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One HTTP client of the relay, with an optional bearer token.
class Api {
 public:
  explicit Api(int port, std::string bearer = "") : cli_("127.0.0.1", port) {
    // The token is a public field, so login can set it after the client has been built.
    token = std::move(bearer);
    cli_.set_url_encode(false);  // paths are sent exactly as the test writes them
    // Sets a 60-second read timeout, which tests that need a quick failure shorten through raw().
    cli_.set_read_timeout(60, 0);
  }

  Reply get(const std::string& path) { return wrap(cli_.Get(path.c_str(), headers())); }
  Reply post(const std::string& path, const std::string& body,
             const std::string& type = "application/json") {
    return wrap(cli_.Post(path.c_str(), headers(), body, type.c_str()));
  }
  Reply put(const std::string& path, const std::string& body) {
    return wrap(cli_.Put(path.c_str(), headers(), body, "application/json"));
  }
  Reply del(const std::string& path, const std::string& body) {
    return wrap(cli_.Delete(path.c_str(), headers(), body, "application/json"));
  }
  httplib::Client& raw() { return cli_; }

  std::int64_t balanceMsat() {
    Reply r = get("/v1/balance");
    // Any status other than 200 throws, so callers never read a balance from an error body.
    if (r.status != 200) throw std::runtime_error("balance: " + std::to_string(r.status) + " " + r.body);
    return r.json()["balance_msat"].get<std::int64_t>();
  }

  std::string token;

 private:
  httplib::Headers headers() const {
    // Without a token no Authorization header is sent at all, not even an empty one.
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
  }
  static Reply wrap(const httplib::Result& r) {
    Reply out;
    // On a transport failure the status stays -1 and the body holds httplib's error name, so
    // callers can still print something useful.
    if (!r) {
      out.body = httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.body = r->body;
    out.contentType = r->get_header_value("Content-Type");
    return out;
  }
  httplib::Client cli_;
};

inline cx1::crypto::PrivateKey loadKey(const std::string& name) {
  auto k = cx1::crypto::LoadKey(testdata::readBytes("interop/keys/" + name), "");
  if (!k) throw std::runtime_error("key " + name + ": " + k.error().message());
  return *k;
}

inline std::string pubHex(const cx1::crypto::PrivateKey& k) {
  return base::hexEncode(cx1::crypto::PublicBytes(k));
}

// The login body a client sends: the key signs the challenge for `address`.
inline std::string loginBody(const std::string& address, const cx1::crypto::PrivateKey& signer,
                             const std::string& pubkeyHex) {
  // The challenge is LoginLabel, a colon and the address. It is hashed by AuthDigest and signed,
  // and the public key comes in separately, so a body may claim a key other than the signer's.
  std::string challenge = std::string(cx1::crypto::LoginLabel) + ":" + address;
  auto sig = cx1::crypto::Sign(signer, cx1::crypto::AuthDigest(base::asBytes(challenge)));
  if (!sig) throw std::runtime_error("sign: " + sig.error().message());
  // An ordered_json keeps the fields in the order address, pubkey_hex, sig when dumped.
  nlohmann::ordered_json j{{"address", address}, {"pubkey_hex", pubkeyHex}, {"sig", base::hexEncode(*sig)}};
  return j.dump();
}

// An Api logged in as the account; throws when the relay refuses.
inline Api login(int port, const std::string& name, const cx1::crypto::PrivateKey& key) {
  Api api(port);
  Reply r = api.post("/v1/auth", loginBody(name, key, pubHex(key)));
  if (r.status != 200) throw std::runtime_error("login " + name + ": " + std::to_string(r.status) + " " + r.body);
  // On success the token from the reply is stored on the returned Api, so every later call is
  // authenticated.
  api.token = r.json()["token"].get<std::string>();
  return api;
}

// A well-formed envelope signed by `sender` for the holder of `recipientPub`. The
// relay never opens the payload, so random bytes stand in for it.
inline std::string makeEnvelope(const cx1::crypto::PrivateKey& sender, const cx1::crypto::Pub33& recipientPub,
                                cx1::envelope::Hash32* msgIDOut = nullptr) {
  cx1::envelope::Envelope e;
  // The recipient is named only by the SHA-256 of its public key bytes.
  e.RecipientHash = cx1::crypto::Sha256(recipientPub);
  base::randomBytes(e.MsgID.data(), e.MsgID.size());
  e.SenderPubkey = cx1::crypto::PublicBytes(sender);
  e.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  e.PayloadCiphertext = base::randomBytes(64);
  // The ephemeral key comes from a fresh private key that is thrown away right after.
  e.EphemeralPubkey = cx1::crypto::PublicBytes(cx1::crypto::PrivateKey::Generate());
  // The envelope is signed only after every other field is set, and the signature is stored before
  // marshalling.
  auto sig = cx1::crypto::SignEnvelope(e, sender);
  if (!sig) throw std::runtime_error("sign envelope: " + sig.error().message());
  e.Signature.assign(sig->begin(), sig->end());
  auto bytes = e.MarshalBinary();
  if (!bytes) throw std::runtime_error("marshal: " + bytes.error().message());
  // The message ID is handed out only when the caller asks for it.
  if (msgIDOut) *msgIDOut = e.MsgID;
  return std::string(base::asText(*bytes));
}

inline std::string interopEnvelope(const std::string& name) {
  return testdata::readText("interop/envelopes/" + name + ".cx1");
}

inline std::string sha256Hex(std::string_view data) {
  return base::hexEncode(cx1::crypto::Sha256(base::asBytes(data)));
}

// A relay with alice (balance 0) and bob (balance 100 sats), both asking the
// default postage of 10 sats, started fresh for every test.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.path() + "/relay.db";
    addAccount("alice", alice, {});
    addAccount("bob", bob, {"--balance-sats", "100"});
    // The relay starts only after both accounts exist in db.
    relay = std::make_unique<RelayProcess>(db, serveArgs());
  }
  void TearDown() override {
    if (relay) {
      // The exit status is checked on every test that still has a relay, and the relay's log is
      // shown when it is non-zero.
      EXPECT_EQ(relay->Stop(), 0) << relay->log();
    }
  }
  virtual std::vector<std::string> serveArgs() const { return {}; }

  void addAccount(const std::string& name, const cx1::crypto::PrivateKey& key,
                  std::vector<std::string> extra) {
    std::vector<std::string> args = {"account", "add", name, "--pubkey", pubHex(key), "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = relayCmd(args);
    // An ASSERT in a void helper returns only from addAccount, so SetUp itself carries on after a
    // failure.
    ASSERT_EQ(o.status, 0) << o.err;
  }
  int port() const { return relay->port(); }

  TempDir dir;
  std::string db;
  // Each key is loaded from interop/keys for every fixture instance.
  cx1::crypto::PrivateKey alice = loadKey("alice.pem");
  cx1::crypto::PrivateKey bob = loadKey("bob.pem");
  cx1::crypto::PrivateKey carol = loadKey("carol_comment.pem");
  std::unique_ptr<RelayProcess> relay;
};

}  // namespace relaytest
