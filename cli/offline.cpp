// Commands that need no relay and no configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// SEC1 ECPrivateKey for secp256k1 with the compressed public key, the form the
// key loader reads (and OpenSSL accepts).
base::SecureString privatePEM(const cx1::crypto::PrivateKey& key) {
  static constexpr std::uint8_t kHead[] = {0x30, 0x54, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr std::uint8_t kCurve[] = {0xa0, 0x07, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a,
                                            0xa1, 0x24, 0x03, 0x22, 0x00};
  // Reserved up front so that no reallocation leaves a copy of the scalar behind.
  base::Bytes der;
  der.reserve(86);
  der.insert(der.end(), std::begin(kHead), std::end(kHead));
  der.insert(der.end(), key.Bytes().begin(), key.Bytes().end());
  der.insert(der.end(), std::begin(kCurve), std::end(kCurve));
  auto pub = cx1::crypto::PublicBytes(key);
  der.insert(der.end(), pub.begin(), pub.end());
  std::string body = base::base64Encode(der);
  base::wipe(der);
  base::SecureString pem = "-----BEGIN EC PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    pem.append(body, i, 64);
    pem += '\n';
  }
  base::wipe(body);
  pem += "-----END EC PRIVATE KEY-----\n";
  return pem;
}

// Creates the file exclusively, so an existing key is never overwritten.
base::Status writeNewSecret(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", path, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::fail(base::errnoError("write", path, err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::fail(base::errnoError("close", path, errno));
  return {};
}

base::Status cmdKeyNew(const Args& a) {
  auto out = a.need("out");
  if (!out) return base::fail(out.error());
  auto key = cx1::crypto::PrivateKey::Generate();
  auto pem = privatePEM(key);
  auto st = writeNewSecret(*out, std::string_view(pem.data(), pem.size()));
  if (!st) return base::failf("key new: %w", st.error());
  return printLine(base::hexEncode(cx1::crypto::PublicBytes(key)));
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
      {{"key", "new"}, {}, cmdKeyNew},
      {{"login-body"}, {}, cmdLoginBody},
      {{"envelope", "decode"}, {"b64"}, cmdEnvelopeDecode},
      {{"blob", "open"}, {"b64"}, cmdBlobOpen},
  };
}

}  // namespace cli
