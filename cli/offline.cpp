// Commands that need no relay and no configuration file.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "cli/common.h"
#include "core/login.h"
#include "cx1/envelope.h"

namespace cli {
namespace {

using ojson = nlohmann::ordered_json;

base::Result<cx1::crypto::PrivateKey> keyFromArgs(const Args& a) {
  auto path = a.need("keyfile");
  if (!path) return base::fail(path.error());
  return loadKeyFile(*path);
}

base::Status cmdKeyPub(const Args& a) {
  auto key = keyFromArgs(a);
  if (!key) return base::fail(key.error());
  return printLine(base::hexEncode(cx1::crypto::PublicBytes(*key)));
}

base::Status cmdLoginBody(const Args& a) {
  auto account = a.need("account");
  if (!account) return base::fail(account.error());
  auto key = keyFromArgs(a);
  if (!key) return base::fail(key.error());
  auto body = core::LoginBody(*account, *key);
  if (!body) return base::fail(body.error());
  return printLine(*body);
}

ojson envelopeJSON(const cx1::envelope::Envelope& e) {
  ojson j;
  j["RecipientHash"] = base::hexEncode(e.RecipientHash);
  j["MsgID"] = base::hexEncode(e.MsgID);
  j["BlobRefs"] = ojson::array();
  for (const auto& r : e.BlobRefs) j["BlobRefs"].push_back(base::hexEncode(r));
  j["SenderPubkey"] = base::hexEncode(e.SenderPubkey);
  j["Signature"] = base::hexEncode(e.Signature);
  j["Timestamp"] = e.Timestamp;
  if (e.Receipt) {
    j["Receipt"] = ojson{{"AmountSats", e.Receipt->AmountSats}, {"Preimage", base::hexEncode(e.Receipt->Preimage)}};
  } else {
    j["Receipt"] = nullptr;
  }
  j["PayloadCiphertext"] = base::hexEncode(e.PayloadCiphertext);
  j["EphemeralPubkey"] = base::hexEncode(e.EphemeralPubkey);
  j["Signup"] = e.Signup;
  return j;
}

base::Status cmdEnvelopeDecode(const Args& a) {
  auto data = readInput(a.has("b64"), "envelope");
  if (!data) return base::fail(data.error());
  auto env = cx1::envelope::Decode(*data);
  if (!env) return base::fail(env.error());
  return printLine(envelopeJSON(*env).dump(2));
}

base::Status cmdBlobOpen(const Args& a) {
  auto key = keyFromArgs(a);
  if (!key) return base::fail(key.error());
  auto blob = readInput(a.has("b64"), "blob");
  if (!blob) return base::fail(blob.error());
  if (blob->size() < 33) return base::failf("blob open: %d bytes is shorter than an ephemeral key", blob->size());
  base::ByteView all(*blob);
  auto plain = cx1::crypto::DecryptForRecipient(*key, all.first(33), all.subspan(33), {});
  if (!plain) return base::failf("blob open: %w", plain.error());
  base::WipeOnExit wipePlain(*plain);
  return writeOut(*plain);
}

}  // namespace

std::vector<Command> offlineCommands() {
  return {
      {{"key", "pub"}, {}, cmdKeyPub},
      {{"login-body"}, {}, cmdLoginBody},
      {{"envelope", "decode"}, {"b64"}, cmdEnvelopeDecode},
      {{"blob", "open"}, {"b64"}, cmdBlobOpen},
  };
}

}  // namespace cli
