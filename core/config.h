#pragma once
// The client's configuration file (JSON, ~/.config/corvex/config.json by default)
// and the loader of the key file it names.
#include <cstdint>
#include <string>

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

  base::Status Validate();
  base::Status Save();
};

base::Result<std::string> DefaultConfigPath();
// An empty path means the default location.
base::Result<Config> LoadConfig(const std::string& path);
// The JSON Save writes: keys in field order, one per line, two-space indent, no
// trailing newline, "cache_mb" only when not 0.
std::string EncodeConfig(const Config& cfg);

// Reads the key file and hands it to the key loader; the file's bytes are wiped
// afterwards whatever the outcome.
base::Result<cx1::crypto::PrivateKey> LoadKeyFile(const std::string& path, std::string_view passphrase);

}  // namespace core
