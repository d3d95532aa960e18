#include "cli/common.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/file.h"
#include "base/secure.h"

namespace cli {

std::string configPath;

std::string safeText(std::string_view s, bool multiline) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = base::decodeRune(s, i);
    if (cp == 0xFFFD && n == 1) {
      out += base::format("\\x%02x", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    if (!base::isTerminalControl(cp) || (multiline && (cp == '\n' || cp == '\t'))) {
      out.append(s, i, n);
    } else if (cp <= 0xFF) {
      out += base::format("\\x%02x", static_cast<unsigned>(cp));
    } else {
      out += base::format("\\u%04x", static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

std::string safeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    // Bytes that are not UTF-8 (the encoder never writes them) pass as they are.
    const auto [cp, n] = base::decodeRune(json, i);
    if (cp >= 0x20 && base::isTerminalControl(cp)) {
      out += base::format("\\u%04x", static_cast<unsigned>(cp));
      i += n;
      continue;
    }
    out.append(json, i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

base::Status writeOut(base::ByteView b) {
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

base::Status printLine(const std::string& s) { return writeOut(base::asBytes(s + "\n")); }

base::Result<cx1::crypto::PrivateKey> loadKeyFile(const std::string& path) {
  // The passphrase lives only as long as the key is being loaded.
  const char* env = std::getenv("QUORV_KEYPASS");
  base::SecureString pass(env ? env : "");
  auto key = core::LoadKeyFile(path, std::string_view(pass.data(), pass.size()));
  // Like ssh: a private key that others may read is worth a word every time.
  if (key)
    if (auto warning = core::KeyFileExposed(path)) std::fprintf(stderr, "tovra-cli: %s\n", warning->c_str());
  return key;
}

base::Result<base::Bytes> readInput(bool b64, std::string_view what) {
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

base::Result<Session> openSession() {
  std::string path = configPath;
  if (path.empty()) {
    if (const char* env = std::getenv("TOVRA_CONFIG")) path = env;
  }
  auto cfg = core::LoadConfig(path);
  if (!cfg) return base::fail(cfg.error());
  auto key = loadKeyFile(cfg->Keyfile);
  if (!key) return base::failf("keyfile parse: %w", key.error());
  auto client = core::NewClient(*cfg, *key);
  return Session{std::move(*cfg), std::move(client), std::move(*key)};
}

}  // namespace cli
