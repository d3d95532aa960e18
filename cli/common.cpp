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

namespace {

// The length of the UTF-8 sequence at s[i] and its code point; 0 when the bytes
// there are not well-formed UTF-8.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, cp = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, cp = b0 & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool dangerous(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string safeText(std::string_view s, bool multiline) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8At(s, i, cp);
    if (n == 0) {
      out += base::format("\\x%02x", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    if (!dangerous(cp) || (multiline && (cp == '\n' || cp == '\t'))) {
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
    char32_t cp = 0;
    std::size_t n = utf8At(json, i, cp);
    if (n == 0) n = 1;  // the encoder never writes such bytes; passed on as they are
    else if (cp >= 0x20 && dangerous(cp)) {
      out += base::format("\\u%04x", static_cast<unsigned>(cp));
      i += n;
      continue;
    }
    out.append(json, i, n);
    i += n;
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
