#pragma once
// The client's configuration file (JSON, ~/.config/corvex/config.json by default)
// and the loader of the key file it names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cx1/crypto.h"

namespace core {

struct Config {
  std::string Relay;     // base URL of the home relay
  std::string Name;      // account name on the relay
  std::string Keyfile;   // key file path; "~/" is expanded by Validate
  std::string TorSocks;  // "host:port" of a Tor SOCKS5 proxy, empty for direct
  std::int64_t CacheMB = 0;  // blob cache size; 0 or less means the default

  // The file the record was loaded from; Save writes back to it.
  std::string path;

  // Checks the required fields, normalises Relay and expands a "~/" Keyfile.
  base::Status Validate();
  base::Status Save();
};

base::Result<std::string> DefaultConfigPath();

// The relay's base URL as requests use it: http or https only, no query or
// fragment, trailing "/" removed. Validate applies it to Relay.
base::Result<std::string> NormalizeRelayURL(std::string_view url);
// An empty path means the default location.
base::Result<Config> LoadConfig(const std::string& path);
// The JSON Save writes: keys in field order, one per line, two-space indent, no
// trailing newline, "cache_mb" only when not 0.
std::string EncodeConfig(const Config& cfg);

// Reads the key file and hands it to the key loader; the file's bytes are wiped
// afterwards whatever the outcome.
base::Result<cx1::crypto::PrivateKey> LoadKeyFile(const std::string& path, std::string_view passphrase);

// The warning for a key file that holds the key unwrapped and that group or
// others may read ("WARN: Schlüsseldatei … ist für andere lesbar …"); nothing
// for a wrapped, private or unreadable file.
std::optional<std::string> KeyFileExposed(const std::string& path);

}  // namespace core
