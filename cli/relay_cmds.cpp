// Commands that talk to the home relay named by the configuration.
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "cli/common.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// The balance arrives in msat and is shown in whole sats, truncated toward zero.
std::string satsText(std::int64_t msat) { return std::to_string(msat / 1000) + " sats"; }

// Prints four lines: the account name, the relay, the key's public bytes in hex and the balance.
// It logs in and makes one balance request under a single 60-second deadline.
base::Status cmdWhoami(const Args&) {
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(60s);
  // An explicit login, so a wrong key shows as a login failure rather than a 401.
  if (auto r = s->client->Auth(ctx); !r) return r;
  auto bal = s->client->Balance(ctx);
  // The deadline's timer is released as soon as the last relay call returns, since the printing
  // below does not need it.
  cancel();
  if (!bal) return base::fail(bal.error());
  return printLine("account " + s->cfg.Name + "\nrelay " + s->cfg.Relay + "\npubkey " +
                   base::hexEncode(cx1::crypto::PublicBytes(s->key)) + "\nbalance " + satsText(*bal));
}

base::Status cmdBalance(const Args& a) {
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(60s);
  auto bal = s->client->Balance(ctx);
  cancel();
  if (!bal) return base::fail(bal.error());
  // With --msat the raw figure is printed, e.g. 12345 for 12345 msat; without it the same balance
  // shows as "12 sats".
  return printLine(a.has("msat") ? std::to_string(*bal) : satsText(*bal));
}

base::Status cmdProfile(const Args& a) {
  // The single word is passed on as it is; if it looks like a hex key prefix, Profile refuses an
  // answer whose key starts otherwise.
  if (a.words.size() != 1) return base::fail(base::Error("usage: tovra-cli profile NAME"));
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(60s);
  auto p = s->client->Profile(ctx, a.words[0]);
  cancel();
  if (!p) return base::fail(p.error());
  // An ordered object keeps pubkey before postage_sats, and the replace handler swaps invalid
  // UTF-8 for a replacement character instead of throwing.
  nlohmann::ordered_json j;
  j["pubkey"] = p->Pubkey;
  j["postage_sats"] = p->PostageSats;
  return printLine(safeJSON(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

base::Status cmdBlobPut(const Args& a) {
  if (a.words.size() != 1) return base::fail(base::Error("usage: tovra-cli blob put FILE [--kind K]"));
  // The file is read before any session is opened, so a missing file fails without contacting the
  // relay.
  auto data = base::readFile(a.words[0]);
  if (!data) return base::fail(data.error());
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(600s);
  // Uploads do not log in on a 401 by themselves; a fresh process logs in first.
  if (auto r = s->client->Auth(ctx); !r) return r;
  auto kind = a.get("kind");
  auto sha = kind ? s->client->UploadBlobKind(ctx, *data, *kind) : s->client->UploadBlob(ctx, *data);
  cancel();
  if (!sha) return base::fail(sha.error());
  return printLine(*sha);
}

base::Status cmdBlobGet(const Args& a) {
  if (a.words.size() != 1) return base::fail(base::Error("usage: tovra-cli blob get SHA [--out FILE]"));
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(600s);
  // Blob refuses content whose SHA-256 differs from the requested digest, so nothing is written on
  // a mismatch.
  auto data = s->client->Blob(ctx, a.words[0]);
  cancel();
  if (!data) return base::fail(data.error());
  // With --out the content goes to that file with mode 0600; otherwise it goes to standard output.
  if (auto out = a.get("out")) return base::writeFile(*out, *data, 0600);
  return writeOut(*data);
}

}  // namespace

std::vector<Command> relayCommands() {
  return {
      {{"whoami"}, {}, cmdWhoami},
      {{"balance"}, {"msat"}, cmdBalance},
      {{"profile"}, {}, cmdProfile},
      {{"blob", "put"}, {}, cmdBlobPut},
      {{"blob", "get"}, {}, cmdBlobGet},
  };
}

}  // namespace cli
