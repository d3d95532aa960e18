// tovra-cli: a headless client on the same libraries as the desktop app.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/common.h"

namespace {

constexpr const char* kUsage = R"(usage: tovra-cli [--config PATH] COMMAND [options]

Without a configuration file:
  key pub --keyfile PATH                  print the key file's public key (66 hex digits)
  key new --out PATH                      write a fresh key as a PEM file (mode 0600, never
                                          over an existing file, missing directories made
                                          with mode 0700); print its public key
  key wrap --in KEY --out KEY2            write KEY wrapped under a passphrase (CXKEY2) to KEY2
                                          (mode 0600, never over an existing file); the
                                          passphrase comes from QUORV_KEYPASS or is asked for
                                          on the terminal; print the public key
  login-body --keyfile PATH --account NAME
                                          print the JSON body of the relay login
  envelope decode [--b64]                 decode an envelope read on stdin and print its fields
  blob open --keyfile PATH [--b64]        decrypt a blob (ephemeral key + sealed box) read on
                                          stdin and write the plaintext to stdout

With the configuration (--config PATH, else $TOVRA_CONFIG, else ~/.config/corvex/config.json):
  whoami                                  log in; print account, relay, public key and balance
  balance [--msat]                        the account's balance
  profile NAME                            another account's public key and postage
  blob put FILE [--kind K]                upload a file as one blob; print its digest
  blob get SHA [--out FILE]               fetch a blob to stdout or a file

The account (the state document is pulled and merged first; changes are pushed before exit):
  inbox [--json]                          mails, newest first, deleted ones left out (* = unread)
  read MSGID                              print a mail and mark it read (MSGID or a prefix)
  delete MSGID                            mark a mail deleted
  send --to NAME --subject S [--body TEXT | --body-file F] [--attach FILE]...
  sent | drafts                           sent items, newest first | drafts
  contacts [--json]                       the address book
  contact add --name N [--email E] [--lnaddr L] [--pubkey P]
  drive ls [FOLDER-ID]                    folders first, then files: id, kind, size, name
  drive put FILE [--parent ID]            upload a file; print its id
  drive get ID OUT                        download a file
  drive mkdir NAME [--parent ID] | drive mv ID NEWNAME | drive rm ID
  drive usage                             used and available drive space, tiers
  statement [--csv]                       the account's bookings

Offline, with a key file:
  mail decode --keyfile PATH              inbox entries (one JSON object per line) on stdin;
                                          one decoded mail or {"error": …} per line
  state open --keyfile PATH               state_b64 text on stdin; the document's JSON
  sanitize                                HTML on stdin; the reader's sanitized HTML on stdout
  render                                  one decoded mail (as mail decode prints it) on stdin;
                                          the reader page on stdout

  help                                    show this text

Exit status: 0 done; 1 failed; 3 done and recorded in the account's local copy
(${XDG_DATA_HOME:-~/.local/share}/tovra/state), but not yet on the relay: the
next command pushes it. Never repeat a send that ended with 3.
Set TOVRA_CLI_VERBOSE=1 to see the sync log on stderr.
A wrapped key file is opened with the passphrase in QUORV_KEYPASS. An unwrapped key
file that group or others may read is used, with a warning on stderr.
The relay URL in the configuration must be http:// or https:// without a query or
fragment; a trailing "/" is dropped.
)";

// --config may stand anywhere on the line.
std::vector<std::string> takeConfigFlag(std::vector<std::string> args) {
  for (std::size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      cli::configPath = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return args;
    }
    if (args[i].starts_with("--config=")) {
      cli::configPath = args[i].substr(9);
      args.erase(args.begin() + static_cast<long>(i));
      return args;
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = takeConfigFlag({argv + 1, argv + argc});
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 1 : 0;
  }
  std::vector<cli::Command> commands = cli::offlineCommands();
  for (auto& c : cli::relayCommands()) commands.push_back(std::move(c));
  for (auto& c : cli::accountCommands()) commands.push_back(std::move(c));
  for (auto& c : cli::renderCommands()) commands.push_back(std::move(c));
  // The longest matching command path wins ("blob put" before a shorter one).
  std::sort(commands.begin(), commands.end(), [](const auto& x, const auto& y) { return x.path.size() > y.path.size(); });
  for (const auto& c : commands) {
    if (args.size() < c.path.size() || !std::equal(c.path.begin(), c.path.end(), args.begin())) continue;
    std::vector<std::string> rest(args.begin() + static_cast<long>(c.path.size()), args.end());
    auto parsed = cli::parseArgs(rest, c.switches);
    base::Status st = parsed ? c.run(*parsed) : base::Status(base::fail(parsed.error()));
    if (!st) {
      // Error texts quote relays and mails: escaped, on one line.
      std::fprintf(stderr, "%s\n", cli::safeText(st.error().message()).c_str());
      return st.error().is(cli::ErrQueued) ? cli::ExitQueued : 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown command: %s\n\n%s", cli::safeText(args[0]).c_str(), kUsage);
  return 1;
}
