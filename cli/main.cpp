// tovra-cli: a headless client on the same libraries as the desktop app.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/secure.h"
#include "cli/args.h"
#include "core/config.h"
#include "core/login.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"

namespace {

using base::Result;
using base::Status;
using ojson = nlohmann::ordered_json;

constexpr const char* kUsage = R"(usage: tovra-cli COMMAND [options]

Commands:
  key pub --keyfile PATH                  print the key file's public key (66 hex digits)
  login-body --keyfile PATH --account NAME
                                          print the JSON body of the relay login
  envelope decode [--b64]                 decode an envelope read on stdin and print its fields
  blob open --keyfile PATH [--b64]        decrypt a blob (ephemeral key + sealed box) read on
                                          stdin and write the plaintext to stdout
  help                                    show this text

A wrapped key file is opened with the passphrase in QUORV_KEYPASS.
)";

Status writeOut(base::ByteView b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(STDOUT_FILENO, b.data() + off, b.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("write", "stdout", errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status printLine(const std::string& s) { return writeOut(base::asBytes(s + "\n")); }

// The passphrase lives only as long as the key is being loaded.
Result<cx1::crypto::PrivateKey> loadKey(const cli::Args& a) {
  auto path = a.need("keyfile");
  if (!path) return base::fail(path.error());
  const char* env = std::getenv("QUORV_KEYPASS");
  base::SecureString pass(env ? env : "");
  return core::LoadKeyFile(*path, std::string_view(pass.data(), pass.size()));
}

// Reads stdin, base64-decoding it (surrounding white space ignored) when asked.
Result<base::Bytes> readInput(bool b64, std::string_view what) {
  auto in = base::readAll(STDIN_FILENO);
  if (!in) return base::fail(in.error());
  if (!b64) return in;
  std::string_view text = base::asText(*in);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  auto raw = base::base64Decode(text);
  if (!raw) return base::failf("%s b64: %w", what, raw.error());
  return raw;
}

Status cmdKeyPub(const cli::Args& a) {
  auto key = loadKey(a);
  if (!key) return base::fail(key.error());
  return printLine(base::hexEncode(cx1::crypto::PublicBytes(*key)));
}

Status cmdLoginBody(const cli::Args& a) {
  auto account = a.need("account");
  if (!account) return base::fail(account.error());
  auto key = loadKey(a);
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

Status cmdEnvelopeDecode(const cli::Args& a) {
  auto data = readInput(a.has("b64"), "envelope");
  if (!data) return base::fail(data.error());
  auto env = cx1::envelope::Decode(*data);
  if (!env) return base::fail(env.error());
  return printLine(envelopeJSON(*env).dump(2));
}

Status cmdBlobOpen(const cli::Args& a) {
  auto key = loadKey(a);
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

struct Command {
  std::vector<std::string> path;
  std::set<std::string> switches;
  std::function<Status(const cli::Args&)> run;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> cmds = {
      {{"key", "pub"}, {}, cmdKeyPub},
      {{"login-body"}, {}, cmdLoginBody},
      {{"envelope", "decode"}, {"b64"}, cmdEnvelopeDecode},
      {{"blob", "open"}, {"b64"}, cmdBlobOpen},
  };
  return cmds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 1 : 0;
  }
  for (const auto& c : commands()) {
    if (args.size() < c.path.size() || !std::equal(c.path.begin(), c.path.end(), args.begin())) continue;
    std::vector<std::string> rest(args.begin() + static_cast<long>(c.path.size()), args.end());
    auto parsed = cli::parseArgs(rest, c.switches);
    Status st = parsed ? c.run(*parsed) : Status(base::fail(parsed.error()));
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown command: %s\n\n%s", args[0].c_str(), kUsage);
  return 1;
}
