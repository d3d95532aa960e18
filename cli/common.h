#pragma once
// Shared pieces of tovra-cli's commands.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "cli/args.h"
#include "core/client.h"
#include "core/config.h"
#include "cx1/crypto.h"

namespace cli {

// A change that is recorded in the local copy but not yet on the relay; the
// command exits with ExitQueued, and the next command pushes it.
inline constexpr base::Kind ErrQueued{"Übertragung ausstehend"};
inline constexpr int ExitQueued = 3;

struct Command {
  std::vector<std::string> path;  // the command words, e.g. {"blob", "put"}
  std::set<std::string> switches;  // options without a value
  std::function<base::Status(const Args&)> run;
};

std::vector<Command> offlineCommands();
std::vector<Command> relayCommands();
std::vector<Command> accountCommands();
std::vector<Command> renderCommands();

// The configuration file named by --config, else $TOVRA_CONFIG, else the default.
extern std::string configPath;

// Untrusted text (from a mail, the relay or the state document) made safe for a
// terminal: C0 controls, DEL, C1 controls, the bidi overrides U+202A–U+202E and
// U+2066–U+2069 and bytes that are not UTF-8 are shown as escapes (\x1b, \u202e);
// with multiline, tab and newline stay (a mail body holds them). Everything else,
// the backslash included, stays as it is.
std::string safeText(std::string_view s, bool multiline = false);
// JSON text as the encoder wrote it, with DEL, C1 controls and bidi overrides
// written as \u escapes: the same JSON value, harmless on a terminal. (C0
// controls are already escaped by the encoder.)
std::string safeJSON(std::string_view json);

base::Status writeOut(base::ByteView b);
base::Status printLine(const std::string& s);

// Opens a key file with the passphrase from QUORV_KEYPASS.
base::Result<cx1::crypto::PrivateKey> loadKeyFile(const std::string& path);

// Reads stdin whole, base64-decoding it (surrounding white space ignored) when asked.
base::Result<base::Bytes> readInput(bool b64, std::string_view what);

// The configuration, the user's key and a relay client built from them.
struct Session {
  core::Config cfg;
  std::shared_ptr<core::Client> client;
  cx1::crypto::PrivateKey key;
};
base::Result<Session> openSession();

}  // namespace cli
