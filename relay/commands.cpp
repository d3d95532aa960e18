/*
 * Parses the tovra-relay command line and runs one command per process. Main sets the
 * file-creation mask and dispatches on the first word. Each command parses its own options with
 * parseArgs and checks its numbers with number before it opens the store named by --db. serve
 * builds the server options from the flags, opens the store and blob directory, binds, and runs
 * the server on the calling thread while a second thread waits for SIGINT or SIGTERM to stop it.
 * The account commands change or list the store directly and return.
 */
#include "relay/commands.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "cx1/crypto.h"
#include "relay/blobs.h"
#include "relay/pricing.h"
#include "relay/server.h"
#include "relay/store.h"
#include "relay/validate.h"

namespace relay {
namespace {

constexpr const char* kUsage =
    "usage: tovra-relay COMMAND [OPTIONS]\n"
    "\n"
    "A local relay for development and tests. It listens on loopback only.\n"
    "\n"
    "commands:\n"
    "  serve --db PATH [--listen 127.0.0.1:PORT] [--token-ttl SECONDS] [--max-blob BYTES]\n"
    "        [--request-timeout SECONDS] [--idle-timeout SECONDS] [--conns-per-ip N]\n"
    "      serve the relay API; PORT 0 picks a free port. Prints \"listening on HOST:PORT\"\n"
    "      once ready. Blobs are kept in PATH.blobs/. A request must arrive whole within\n"
    "      the request timeout, a connection with nothing moving is closed after the idle\n"
    "      timeout, and one client address may hold N connections. Defaults: --listen\n"
    "      127.0.0.1:8787, --token-ttl 3600, --max-blob 1048576, --request-timeout 30,\n"
    "      --idle-timeout 10, --conns-per-ip 64.\n"
    "  account add NAME --pubkey HEX --db PATH [--balance-sats N] [--postage-sats N]\n"
    "                   [--drive-quota BYTES]\n"
    "      register an account: NAME is 1-64 of [a-z0-9._-], HEX a 33-byte compressed\n"
    "      secp256k1 key. Defaults: balance 0, postage 10 sats, drive quota 104857600.\n"
    "  account topup NAME SATS --db PATH\n"
    "      add SATS to the account's balance (booked as a top-up).\n"
    "  account list --db PATH\n"
    "      print name, public key, balance (sats) and postage (sats) of every account.\n"
    "  help\n"
    "      print this text.\n";

// 64 MiB (67108864 bytes), the largest value --max-blob accepts.
constexpr std::int64_t kMaxBlobLimit = 64LL << 20;
// Ten years of 365 days in seconds (315360000), the largest value --token-ttl accepts.
constexpr std::int64_t kMaxTokenTTL = 10LL * 365 * 24 * 3600;

struct Failure {
  std::string text;
};

// Positional words and --options of one command line. Every option takes a value,
// given as "--name VALUE" or "--name=VALUE".
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> opts;
};

std::optional<Failure> parseArgs(const std::vector<std::string>& in, std::size_t from,
                                 const std::set<std::string>& allowed, Args& out) {
  for (std::size_t i = from; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (!a.starts_with("--")) {
      out.words.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= in.size()) return Failure{"option --" + name + " needs a value"};
      value = in[++i];
    }
    if (!allowed.contains(name)) return Failure{"unknown option --" + name};
    if (out.opts.contains(name)) return Failure{"option --" + name + " given twice"};
    out.opts[name] = value;
  }
  return std::nullopt;
}

// An absent option leaves out unchanged, so the caller's default stands; a present value outside
// min..max, both inclusive, fails, e.g. --max-blob 0 against a minimum of 1.
std::optional<Failure> number(const Args& a, const std::string& name, std::int64_t min, std::int64_t max,
                              std::int64_t& out) {
  auto it = a.opts.find(name);
  if (it == a.opts.end()) return std::nullopt;
  auto v = ParseCount(it->second);
  if (!v || *v < min || *v > max)
    return Failure{base::format("--%s: want a whole number from %d to %d", name, min, max)};
  out = *v;
  return std::nullopt;
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

int failWith(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// An empty --db counts as missing, so no store is opened at an empty path.
base::Result<std::unique_ptr<Store>> openStore(const Args& a) {
  auto it = a.opts.find("db");
  if (it == a.opts.end() || it->second.empty()) return base::failf("missing --db PATH");
  return Store::Open(it->second);
}

// ---- serve ----

int serve(const std::vector<std::string>& in) {
  Args a;
  if (auto f = parseArgs(in, 1,
                         {"db", "listen", "token-ttl", "max-blob", "request-timeout", "idle-timeout", "conns-per-ip"},
                         a))
    return failWith(f->text);
  if (!a.words.empty()) return failWith("serve: unexpected argument " + base::quote(a.words[0]));

  ServerOptions opts;
  if (auto it = a.opts.find("listen"); it != a.opts.end()) {
    auto addr = ParseListen(it->second);
    if (!addr) return failWith(addr.error().message());
    opts.listen = *addr;
  }
  if (auto f = number(a, "token-ttl", 1, kMaxTokenTTL, opts.tokenTTLSeconds)) return failWith(f->text);
  if (auto f = number(a, "max-blob", 1, kMaxBlobLimit, opts.maxBlobBytes)) return failWith(f->text);
  // Seeded from the defaults in opts.limits so an absent flag keeps them; number works on int64,
  // and the values are converted back only after all three checks pass.
  std::int64_t requestTimeout = opts.limits.requestTimeout.count(), idleTimeout = opts.limits.idleTimeout.count(),
               perAddress = opts.limits.connectionsPerAddress;
  if (auto f = number(a, "request-timeout", 1, 3600, requestTimeout)) return failWith(f->text);
  if (auto f = number(a, "idle-timeout", 1, 3600, idleTimeout)) return failWith(f->text);
  if (auto f = number(a, "conns-per-ip", 1, 10000, perAddress)) return failWith(f->text);
  opts.limits.requestTimeout = std::chrono::seconds(requestTimeout);
  opts.limits.idleTimeout = std::chrono::seconds(idleTimeout);
  opts.limits.connectionsPerAddress = static_cast<unsigned>(perAddress);

  auto store = openStore(a);
  if (!store) return failWith(store.error().message());
  // The db option is present here because openStore succeeded; the blobs live beside the database
  // as PATH.blobs.
  BlobDir blobs(a.opts["db"] + ".blobs");
  auto cleaned = blobs.Init();
  if (!cleaned) return failWith(cleaned.error().message());
  if (*cleaned > 0) base::logf("removed %d temporary file(s) of interrupted uploads", *cleaned);

  // Block the stop signals in every thread; one thread waits for them and stops
  // the server, so shutdown never runs inside a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit the creating thread's mask, so the server's threads and the waiter, all
  // started after this, keep both signals blocked and sigwait receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Server server(opts, std::move(*store), std::move(blobs));
  auto bound = server.Bind();
  if (!bound) return failWith(bound.error().message());

  std::atomic<bool> stopping = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // exchange makes the log line here, and the wake-up below, happen only for whichever side
    // stops first.
    if (!stopping.exchange(true)) base::logf("signal %d: stopping", sig);
    server.Stop();
  });

  // Flushed at once so a process reading the output sees the bound port, which differs from the
  // requested one when that was 0.
  std::printf("listening on %s\n", FormatListen(*bound).c_str());
  std::fflush(stdout);
  base::logf("relay listening on %s, database %s", FormatListen(*bound), a.opts["db"]);

  bool ok = server.Run();
  // When Run ends without a signal, the waiter is still in sigwait; SIGTERM sent to that thread
  // alone is blocked there, so sigwait takes it and the join can return.
  if (!stopping.exchange(true)) pthread_kill(waiter.native_handle(), SIGTERM);  // wake the waiter
  waiter.join();
  base::logf("relay stopped");
  return ok ? 0 : failWith("serve: server failed");
}

// ---- account ----

base::Result<Pub33> parsePubkey(const std::string& hex) {
  auto raw = base::hexDecode(hex);
  // Length and the 0x02/0x03 prefix are checked first so a wrong form gets the plain message;
  // ParsePubKey then decides whether the key parses at all.
  if (!raw || raw->size() != 33 || ((*raw)[0] != 0x02 && (*raw)[0] != 0x03))
    return base::failf("--pubkey: want a 33-byte compressed key as 66 hex digits");
  if (auto pk = cx1::crypto::ParsePubKey(*raw); !pk) return base::failf("--pubkey: %w", pk.error());
  Pub33 out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

int accountAdd(const std::vector<std::string>& in) {
  Args a;
  if (auto f = parseArgs(in, 2, {"db", "pubkey", "balance-sats", "postage-sats", "drive-quota"}, a))
    return failWith(f->text);
  if (a.words.size() != 1) return failWith("usage: account add NAME --pubkey HEX --db PATH");
  const std::string& name = a.words[0];
  if (!ValidName(name)) return failWith("invalid account name " + base::quote(name) + ": want 1-64 of [a-z0-9._-]");
  if (!a.opts.contains("pubkey")) return failWith("missing --pubkey HEX");
  auto pub = parsePubkey(a.opts["pubkey"]);
  if (!pub) return failWith(pub.error().message());
  // Every flag is checked before the store is opened, so a bad value never opens the database.
  std::int64_t balance = 0, postage = pricing::kDefaultPostageSats, quota = pricing::kFreeDriveQuotaBytes;
  if (auto f = number(a, "balance-sats", 0, pricing::kMaxSats, balance)) return failWith(f->text);
  if (auto f = number(a, "postage-sats", 0, pricing::kMaxSats, postage)) return failWith(f->text);
  // The quota ceiling is 1<<50 bytes, one PiB.
  if (auto f = number(a, "drive-quota", 0, std::int64_t{1} << 50, quota)) return failWith(f->text);

  auto store = openStore(a);
  if (!store) return failWith(store.error().message());
  auto acc = (*store)->AddAccount(name, *pub, balance, postage, quota, unixNow());
  if (!acc) return failWith(acc.error().message());
  std::cout << "account " << name << " added\n";
  return 0;
}

int accountTopup(const std::vector<std::string>& in) {
  Args a;
  if (auto f = parseArgs(in, 2, {"db"}, a)) return failWith(f->text);
  if (a.words.size() != 2) return failWith("usage: account topup NAME SATS --db PATH");
  // SATS is the second positional word after NAME; options may sit anywhere among them.
  auto sats = ParseCount(a.words[1]);
  if (!sats || *sats < 1 || *sats > pricing::kMaxSats)
    return failWith(base::format("SATS: want a whole number from 1 to %d", pricing::kMaxSats));
  auto store = openStore(a);
  if (!store) return failWith(store.error().message());
  auto acc = (*store)->Topup(a.words[0], *sats, unixNow());
  if (!acc) return failWith(acc.error().message());
  // The balance is stored in millisatoshis; the integer division drops any fraction of a sat.
  std::cout << acc->name << ": balance " << acc->balanceMsat / pricing::kMsatPerSat << " sats\n";
  return 0;
}

int accountList(const std::vector<std::string>& in) {
  Args a;
  if (auto f = parseArgs(in, 2, {"db"}, a)) return failWith(f->text);
  if (!a.words.empty()) return failWith("usage: account list --db PATH");
  auto store = openStore(a);
  if (!store) return failWith(store.error().message());
  auto list = (*store)->Accounts();
  if (!list) return failWith(list.error().message());
  std::cout << "name\tpubkey\tbalance_sats\tpostage_sats\n";
  // Balances are cut to whole sats as in topup's output; postage is already kept in sats.
  for (const Account& acc : *list)
    std::cout << acc.name << "\t" << base::hexEncode(acc.pubkey) << "\t"
              << acc.balanceMsat / pricing::kMsatPerSat << "\t" << acc.postageSats << "\n";
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // Everything the relay writes (database, journals, blobs) is for its owner only.
  ::umask(077);
  if (args.empty()) {
    std::cerr << kUsage;
    return 1;
  }
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (cmd == "serve") return serve(args);
  if (cmd == "account") {
    // A bare "account" gives an empty subcommand, which falls through to the error below.
    std::string sub = args.size() > 1 ? args[1] : "";
    if (sub == "add") return accountAdd(args);
    if (sub == "topup") return accountTopup(args);
    if (sub == "list") return accountList(args);
    return failWith("unknown account command " + base::quote(sub) + " (add, topup, list)");
  }
  return failWith("unknown command: " + cmd + " (see tovra-relay --help)");
}

}  // namespace relay
