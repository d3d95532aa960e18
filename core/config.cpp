#include "core/config.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <string_view>

#include "base/file.h"
#include "base/secure.h"

namespace core {
namespace {

using ojson = nlohmann::ordered_json;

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
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return base::failf("json: cannot unmarshal %s into Config", typeName(doc));
  static constexpr struct {
    std::string_view key;
    std::string Config::*field;
  } kStrings[] = {{"relay", &Config::Relay},
                  {"name", &Config::Name},
                  {"keyfile", &Config::Keyfile},
                  {"tor_socks", &Config::TorSocks}};
  for (auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    bool matched = false;
    for (const auto& s : kStrings) {
      if (!equalFold(key, s.key)) continue;
      matched = true;
      if (!value.is_string()) return base::fail(typeError(value, s.key, "string"));
      cfg.*(s.field) = value.get<std::string>();
    }
    if (!matched && equalFold(key, "cache_mb")) {
      if (value.is_number_integer()) {
        cfg.CacheMB = value.get<std::int64_t>();
      } else if (value.is_number_unsigned()) {
        return base::failf("json: cannot unmarshal number %s into Config field cache_mb of type int",
                           value.dump());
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

base::Status Config::Validate() {
  if (Relay.empty() || Name.empty() || Keyfile.empty())
    return base::fail(base::Error("config: relay, name and keyfile are required"));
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
  std::string tmp = path + ".tmp";
  if (auto r = base::writeFile(tmp, base::asBytes(text), 0600); !r) return r;
  return base::renameFile(tmp, path);
}

base::Result<cx1::crypto::PrivateKey> LoadKeyFile(const std::string& path, std::string_view passphrase) {
  auto data = base::readFile(path);
  if (!data) return base::failf("config: keyfile: %w", data.error());
  base::WipeOnExit wipeData(*data);
  return cx1::crypto::LoadKey(*data, passphrase);
}

}  // namespace core
