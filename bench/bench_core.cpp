// CPU-bound hot paths of the client library, each beside the floor it is judged
// against, measured in the same process: mail decoding against the bare curve
// operations, the sanitizer against gumbo's bare parse, the state document and
// the blob cache.
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/encoding.h"
#include "base/secure.h"
#include "bench/fixtures.h"
#include "core/cache.h"
#include "core/mail.h"
#include "core/sanitize.h"
#include "core/statedoc.h"
#include "cx1/crypto.h"

namespace {

using cx1::crypto::PrivateKey;

// ---- DecodeMail and its floor ----

struct MailSet {
  // The recipient key lives in the set, so every message built for it below can be opened by
  // DecodeMail with s.recipient.
  PrivateKey recipient = PrivateKey::Generate();
  std::vector<core::InboxMessage> msgs;
};

// A function-local static, so the 64 messages are built once, on first call, and building them
// never falls inside a timed loop.
const MailSet& mailSet() {
  static const MailSet s = [] {
    MailSet m;
    PrivateKey sender = PrivateKey::Generate();
    // Sixty-four entries from one sender, numbered 1 to 64; the benchmark walks them in turn
    // instead of decoding one message over and over.
    for (int i = 0; i < 64; i++) m.msgs.push_back(benchfx::inboxEntry(sender, m.recipient, i + 1));
    return m;
  }();
  return s;
}

void BM_DecodeMail(benchmark::State& state) {
  const auto& s = mailSet();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps with the modulo: with 64 messages, iteration 65 decodes message 0 again.
    auto m = core::DecodeMail(s.recipient, s.msgs[i++ % s.msgs.size()]);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMail);

// One schnorrsig_verify plus one ecdh with libsecp256k1 directly: the two curve
// operations every mail needs, with nothing around them.
void BM_DecodeFloor(benchmark::State& state) {
  // Key pair, signature and public key are all made before the loop, and any failure there throws,
  // so the loop holds only the two library calls.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::uint8_t seckey[32], msg[32] = {1, 2, 3}, sig[64], shared[32];
  base::randomBytes(seckey, sizeof seckey);
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(ctx, &kp, seckey)) throw std::runtime_error("keypair");
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &kp)) throw std::runtime_error("xonly");
  if (!secp256k1_schnorrsig_sign32(ctx, sig, msg, &kp, nullptr)) throw std::runtime_error("sign");
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(ctx, &pub, seckey)) throw std::runtime_error("pubkey");
  for (auto _ : state) {
    int ok = secp256k1_schnorrsig_verify(ctx, sig, msg, 32, &xonly);
    // Both results fold into ok with &=, so either call returning 0 marks the run as failed.
    ok &= secp256k1_ecdh(ctx, shared, &pub, seckey, nullptr, nullptr);
    if (!ok) state.SkipWithError("floor op failed");
    benchmark::DoNotOptimize(shared);
  }
  state.SetItemsProcessed(state.iterations());
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_DecodeFloor);

// ---- sanitizer and reader page against gumbo's bare parse ----

std::string readText(const std::string& path) {
  // Opened in binary so the file's bytes reach the JSON parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::vector<core::Mail>& benignMails() {
  static const std::vector<core::Mail> v = [] {
    std::vector<core::Mail> out;
    // Each array element must have "id" and "html"; at() throws if either is missing.
    auto doc = nlohmann::json::parse(readText(std::string(TOVRA_TESTDATA) + "/xss/benign.json"));
    for (const auto& e : doc) {
      core::Mail m;
      // Fixed fillers of 64 and 66 characters stand in the header fields; only Subject and Body
      // come from the file, and SenderShort is the first 12 characters of the filler.
      m.MsgID = std::string(64, 'a');
      m.Subject = e.at("id").get<std::string>();
      m.Body = e.at("html").get<std::string>();
      m.SenderPub = std::string(66, 'b');
      m.SenderShort = m.SenderPub.substr(0, 12);
      out.push_back(std::move(m));
    }
    return out;
  }();
  return v;
}

// Recomputed on every call, but each benchmark calls it only after its timed loop.
std::int64_t benignBytes() {
  std::int64_t n = 0;
  for (const auto& m : benignMails()) n += static_cast<std::int64_t>(m.Body.size());
  return n;
}

void BM_GumboParse(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : benignMails()) {
      // Parse and destroy both stay in the loop, so the floor counts gumbo's allocation and
      // freeing as well as the parse.
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, m.Body.data(), m.Body.size());
      benchmark::DoNotOptimize(out);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  // Each iteration handles every benign body once, so bytes are iterations times the summed body
  // sizes; the two benchmarks below count the same way, which keeps the three figures comparable.
  state.SetBytesProcessed(state.iterations() * benignBytes());
}
BENCHMARK(BM_GumboParse);

void BM_Sanitize(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : benignMails()) benchmark::DoNotOptimize(core::SanitizeMailHTML(m.Body));
  state.SetBytesProcessed(state.iterations() * benignBytes());
}
BENCHMARK(BM_Sanitize);

void BM_BuildReaderHTML(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : benignMails()) benchmark::DoNotOptimize(core::BuildReaderHTML(m));
  state.SetBytesProcessed(state.iterations() * benignBytes());
}
BENCHMARK(BM_BuildReaderHTML);

// Hostile input of state.range(0) bytes: deep nesting and elements with many
// attributes, alternating. Linear time means equal cost per byte at 1 and 5 MB.
std::string hostile(std::size_t size) {
  std::string s;
  s.reserve(size + 4096);
  std::string attrs;
  // Two hundred pairs of attributes, 30 to 32 bytes each, about 6.3 KB in all.
  for (int i = 0; i < 200; i++) attrs += " data-a" + std::to_string(i) + "=\"x\" style=\"color:red\"";
  while (s.size() < size) {
    // Up to 2000 unclosed groups of three tags, 14 bytes each; the tail of two attribute-heavy
    // elements, about 12.6 KB, is added even after size is reached, so the string can run past
    // size by that much.
    for (int i = 0; i < 2000 && s.size() < size; i++) s += "<div><span><b>";
    s += "<p" + attrs + ">t</p><a href=\"javascript:x\"" + attrs + ">";
  }
  return s;
}

void BM_SanitizeHostile(benchmark::State& state) {
  // Built before the loop so generation is never timed; bytes use in.size(), the real length after
  // any overshoot.
  const std::string in = hostile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::SanitizeMailHTML(in));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
// The two sizes are 1 MiB (1 << 20) and 5 MiB (5 << 20).
BENCHMARK(BM_SanitizeHostile)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

// ---- the state document ----

const core::StateDoc& bigDoc(int which) {
  // Both documents are built on the first call; any argument other than 1 returns the second.
  static const core::StateDoc a = benchfx::bigDoc(1), b = benchfx::bigDoc(2);
  return which == 1 ? a : b;
}

void BM_MergeDocs(benchmark::State& state) {
  const auto& a = bigDoc(1);
  const auto& b = bigDoc(2);
  for (auto _ : state) benchmark::DoNotOptimize(core::MergeDocs(a, b));
}
BENCHMARK(BM_MergeDocs)->Unit(benchmark::kMillisecond);

void BM_SealDoc(benchmark::State& state) {
  const auto key = PrivateKey::Generate();
  for (auto _ : state) {
    // The key is made outside the loop, so each iteration seals the same document with the same
    // key.
    auto s = core::SealDoc(key, bigDoc(1));
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SealDoc)->Unit(benchmark::kMillisecond);

void BM_OpenStateDoc(benchmark::State& state) {
  const auto key = PrivateKey::Generate();
  // SealDoc yields base64 text; decoding it here leaves only OpenStateDoc inside the timed loop.
  auto sealed = core::SealDoc(key, bigDoc(1));
  auto raw = base::base64Decode(*sealed);
  for (auto _ : state) {
    auto d = core::OpenStateDoc(key, *raw);
    // A failure is either an error result or a result that tests false.
    if (!d || !*d) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_OpenStateDoc)->Unit(benchmark::kMillisecond);

// ---- the blob cache at its default limits (32 MiB, 64 entries) ----

void BM_CacheGet(benchmark::State& state) {
  auto cache = core::NewCache(nullptr);
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  // Thirty-two entries stay below the 64-entry limit named above, and 32 × 256 KiB is 8 MiB, below
  // 32 MiB, so every Get in the loop finds its key.
  for (int i = 0; i < 32; i++) {
    keys.push_back(base::hexEncode(cx1::crypto::Sha256(base::asBytes(std::to_string(i)))));
    cache->Put(keys.back(), base::Bytes(size, 7));
  }
  std::size_t i = 0;
  // The index wraps over the 32 keys, so each iteration fetches a different entry than the one
  // before.
  for (auto _ : state) benchmark::DoNotOptimize(cache->Get(keys[i++ % keys.size()]));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_CacheGet)->Arg(4 << 10)->Arg(256 << 10);

// Puts beyond the entry limit: each one evicts (and wipes) the oldest entry.
void BM_CachePut(benchmark::State& state) {
  auto cache = core::NewCache(nullptr);
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  // Two hundred fifty-six distinct keys, four times the entry limit, so no put in steady state
  // finds its key still present.
  for (int i = 0; i < 256; i++) keys.push_back(base::hexEncode(cx1::crypto::Sha256(base::asBytes(std::to_string(i)))));
  const base::Bytes data(size, 7);
  std::size_t i = 0;
  // The same buffer is passed on every put, so building the data is not part of the timing.
  for (auto _ : state) cache->Put(keys[i++ % keys.size()], data);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_CachePut)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
