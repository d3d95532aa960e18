/*
 * Reads, checks and writes the client's JSON configuration, and reads the key file it names.
 * LoadConfig picks the path (the default when none is given), decodes the text leniently with
 * decodeConfig, then runs Validate to normalise the relay URL and expand a "~/" key file, and only
 * then records the path that Save writes back to. Save writes EncodeConfig's text to a ".tmp"
 * sibling with mode 0600 and renames it into place, creating the directory with mode 0700 first.
 * KeyFileExposed and LoadKeyFile both wipe the key file's bytes once they are done with them.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/secure.h"

namespace core {
namespace {

using ojson = nlohmann::ordered_json;

// ASCII case-insensitive comparison, byte by byte; strings of different lengths never match, so
// "Relay" equals "relay" but "relay " does not.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the
// reader of a config error needs only the rest.
std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto k = m.find("] ");
    if (k != std::string_view::npos) m.remove_prefix(k + 2);
  }
  return std::string(m);
}

// All three number kinds read as "number" and anything else (null, binary) as "value", so error
// texts do not depend on how the parser stored a value.
const char* typeName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::number_float:
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// A number also shows its own text: 1.5 given for cache_mb reads "cannot unmarshal number 1.5 into
// Config field cache_mb of type int". The key is the canonical one passed in, not the spelling in
// the file.
base::Error typeError(const ojson& v, std::string_view key, std::string_view want) {
  std::string what = typeName(v);
  if (v.is_number()) what = "number " + v.dump();
  return base::errorf("json: cannot unmarshal %s into Config field %s of type %s", what, key, want);
}

// Decodes like a lenient JSON-to-record reader: keys match fields without regard to
// case, unknown keys are ignored, null leaves a field as it is, and a value of the
// wrong type is an error.
base::Result<Config> decodeConfig(std::string_view text) {
  ojson doc;
  try {
    doc = ojson::parse(text);
  } catch (const std::exception& e) {
    return base::fail(base::Error(jsonMessage(e)));
  }
  Config cfg;
  // A document that is just null yields an all-default Config; LoadConfig's Validate then refuses
  // it for the missing required fields.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return base::failf("json: cannot unmarshal %s into Config", typeName(doc));
  static constexpr struct {
    std::string_view key;
    std::string Config::*field;
  } kStrings[] = {{"relay", &Config::Relay},
                  {"name", &Config::Name},
                  {"keyfile", &Config::Keyfile},
                  {"tor_socks", &Config::TorSocks}};
  // ordered_json keeps the document's key order, so when "Relay" and "relay" both appear, the
  // later one is applied last and wins.
  for (auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    bool matched = false;
    // The loop does not break on a match, but the table keys differ, so a key can match at most
    // one entry.
    for (const auto& s : kStrings) {
      if (!equalFold(key, s.key)) continue;
      matched = true;
      if (!value.is_string()) return base::fail(typeError(value, s.key, "string"));
      cfg.*(s.field) = value.get<std::string>();
    }
    // Only integers are accepted: 3.0 or "3" fail, while a negative integer is kept and, per the
    // field's comment, means the default.
    if (!matched && equalFold(key, "cache_mb")) {
      // The reader keeps non-negative numbers as unsigned: one above the signed
      // range must be refused here, before the conversion wraps it negative.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base::failf("json: cannot unmarshal number %s into Config field cache_mb of type int",
                           value.dump());
      } else if (value.is_number_integer()) {
        cfg.CacheMB = value.get<std::int64_t>();
      } else {
        return base::fail(typeError(value, "cache_mb", "int"));
      }
    }
  }
  return cfg;
}

}  // namespace

base::Result<std::string> DefaultConfigPath() {
  auto home = base::homeDir();
  if (!home) return base::fail(home.error());
  return base::joinPath(*home, ".config/corvex/config.json");
}

base::Result<std::string> NormalizeRelayURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return base::failf("config: relay %q: %s", url, why); };
  // Only the scheme is lowercased; the host and path keep their case.
  const auto sep = url.find("://");
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sep == std::string_view::npos || (scheme != "http" && scheme != "https"))
    return bad("not an http:// or https:// URL");
  if (url.find('#') != std::string_view::npos) return bad("a fragment (#…) is not allowed");
  if (url.find('?') != std::string_view::npos) return bad("a query (?…) is not allowed");
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/') return bad("no host");
  // Request paths are appended as "/v1/…": a trailing "/" would double it.
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return scheme + "://" + std::string(rest);
}

base::Status Config::Validate() {
  if (Relay.empty() || Name.empty() || Keyfile.empty())
    return base::fail(base::Error("config: relay, name and keyfile are required"));
  auto relay = NormalizeRelayURL(Relay);
  if (!relay) return base::fail(relay.error());
  Relay = std::move(*relay);
  // Only a leading "~/" is expanded; "~user/…" and relative paths are kept as written.
  if (Keyfile.starts_with("~/")) {
    auto home = base::homeDir();
    if (!home) return base::fail(home.error());
    Keyfile = base::joinPath(*home, Keyfile.substr(2));
  }
  return {};
}

base::Result<Config> LoadConfig(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    auto def = DefaultConfigPath();
    if (!def) return base::fail(def.error());
    path = *def;
  }
  auto data = base::readFile(path);
  if (!data) return base::failf("config: %w", data.error());
  auto cfg = decodeConfig(base::asText(*data));
  if (!cfg) return base::failf("config: %w", cfg.error());
  // Validate rewrites Relay and Keyfile in place, so the returned record holds the normalised
  // values.
  if (auto v = cfg->Validate(); !v) return base::fail(v.error());
  cfg->path = path;
  return cfg;
}

std::string EncodeConfig(const Config& cfg) {
  ojson j;
  j["relay"] = cfg.Relay;
  j["name"] = cfg.Name;
  j["keyfile"] = cfg.Keyfile;
  j["tor_socks"] = cfg.TorSocks;
  // An absent "cache_mb" decodes to 0 again, so leaving it out keeps the round trip exact.
  if (cfg.CacheMB != 0) j["cache_mb"] = cfg.CacheMB;
  // Text that is not valid UTF-8 is written as U+FFFD rather than failing the save.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

base::Status Config::Save() {
  if (path.empty()) {
    auto def = DefaultConfigPath();
    if (!def) return base::fail(def.error());
    path = *def;
  }
  if (auto r = base::makeDirs(base::dirName(path), 0700); !r) return r;
  std::string text = EncodeConfig(*this);
  // Until the rename, the old config stays intact, so a failed write never leaves a half-written
  // file at path.
  std::string tmp = path + ".tmp";
  if (auto r = base::writeFile(tmp, base::asBytes(text), 0600); !r) return r;
  return base::renameFile(tmp, path);
}

std::optional<std::string> KeyFileExposed(const std::string& path) {
  struct stat st {};
  // Gives nothing without reading the file when it cannot be stat'ed, is not a regular file, or
  // has no group or other permission bits at all.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return std::nullopt;
  auto data = base::readFile(path);
  if (!data) return std::nullopt;
  base::WipeOnExit wipeData(*data);
  // A wrapped file is worthless without its passphrase; a plain one is the key.
  if (cx1::crypto::IsWrapped(base::asText(*data))) return std::nullopt;
  char mode[8];
  // The permission bits as four octal digits, such as "0644" for a file that everyone may read.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return base::format(
      "WARN: Schlüsseldatei %s ist für andere lesbar (Modus %s): ungeschützter privater Schlüssel — "
      "„chmod 600 %s“ oder mit „tovra-cli key wrap“ unter eine Passphrase legen",
      path, mode, path);
}

// The read error gets a "config: keyfile:" prefix, while errors from LoadKey are passed on
// unwrapped.
base::Result<cx1::crypto::PrivateKey> LoadKeyFile(const std::string& path, std::string_view passphrase) {
  auto data = base::readFile(path);
  if (!data) return base::failf("config: keyfile: %w", data.error());
  base::WipeOnExit wipeData(*data);
  return cx1::crypto::LoadKey(*data, passphrase);
}

}  // namespace core
