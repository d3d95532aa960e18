// Commands that need no relay and no configuration file.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/file.h"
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

// Creates the file exclusively, so an existing key is never overwritten; missing
// parent directories are made private (0700), like ~/.ssh.
base::Status writeNewSecret(const std::string& path, std::string_view data) {
  if (auto dir = base::dirName(path); dir != "." && dir != "/")
    if (auto st = base::makeDirs(dir, 0700); !st) return st;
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

// Reads a passphrase from the controlling terminal without echo.
base::Result<base::SecureString> promptTerminal(int tty, const char* prompt) {
  termios old{};
  const bool isTerm = tcgetattr(tty, &old) == 0;
  if (isTerm) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt, std::strlen(prompt));
  base::SecureString line;
  char c;
  for (;;) {
    ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (isTerm) tcsetattr(tty, TCSAFLUSH, &old);
  (void)!::write(tty, "\n", 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The new passphrase: QUORV_KEYPASS, else asked twice on the terminal.
base::Result<base::SecureString> newPassphrase() {
  if (const char* env = std::getenv("QUORV_KEYPASS"); env && *env) return base::SecureString(env);
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return base::fail(base::Error("keine Passphrase: QUORV_KEYPASS setzen oder im Terminal aufrufen"));
  auto first = promptTerminal(tty, "Neue Passphrase: ");
  auto second = first ? promptTerminal(tty, "Passphrase wiederholen: ") : first;
  ::close(tty);
  if (!first) return first;
  if (!second) return second;
  if (*first != *second) return base::fail(base::Error("die Passphrasen stimmen nicht überein"));
  return first;
}

// Wraps a plain key file under a passphrase (CXKEY2), so the key is no longer
// on disk in the clear. The input stays; the user removes it once the wrapped
// file works.
base::Status cmdKeyWrap(const Args& a) {
  auto in = a.need("in");
  if (!in) return base::fail(in.error());
  auto out = a.need("out");
  if (!out) return base::fail(out.error());
  auto raw = base::readFile(*in);
  if (!raw) return base::failf("key wrap: %w", raw.error());
  base::WipeOnExit wipeRaw(*raw);
  if (cx1::crypto::IsWrapped(base::asText(*raw))) return base::failf("key wrap: %s ist schon gewrappt", *in);
  auto key = cx1::crypto::LoadPrivatePEM(*raw);
  if (!key) return base::failf("key wrap: %w", key.error());
  auto pass = newPassphrase();
  if (!pass) return base::failf("key wrap: %w", pass.error());
  if (pass->empty()) return base::fail(base::Error("key wrap: leere Passphrase — der Schlüssel bliebe ungeschützt"));
  auto pem = privatePEM(*key);
  auto text = cx1::crypto::WrapKeyV2(std::string_view(pem.data(), pem.size()),
                                     std::string_view(pass->data(), pass->size()));
  if (!text) return base::failf("key wrap: %w", text.error());
  if (auto st = writeNewSecret(*out, *text); !st) return base::failf("key wrap: %w", st.error());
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
      {{"key", "new"}, {}, cmdKeyNew},
      {{"key", "wrap"}, {}, cmdKeyWrap},
      {{"login-body"}, {}, cmdLoginBody},
      {{"envelope", "decode"}, {"b64"}, cmdEnvelopeDecode},
      {{"blob", "open"}, {"b64"}, cmdBlobOpen},
  };
}

}  // namespace cli
