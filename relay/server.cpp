/*
 * Serves the relay's HTTP API: login, inbox paging, sending envelopes, profile lookup, balance,
 * synced state, statements, blobs and drive purchases, each handled by a member of Impl on top of
 * the Store and the BlobDir. Login checks a signature over a challenge built from the account name
 * against the registered key and issues a random token; sessions are kept under the SHA-256 of
 * that token behind a mutex. Every other route goes through authed, which turns the bearer token
 * into the current account before the handler runs. The constructor registers all routes, so Bind,
 * Run and Stop only forward to the HTTP layer. Errors are answered as one line of plain text and
 * results as JSON, with store failures logged and answered 500.
 */
#include "relay/server.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/secure.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"
#include "relay/http.h"
#include "relay/pricing.h"
#include "relay/statement.h"

namespace relay {

// The handlers below were written against cpp-httplib's request and response
// types; ours keep the members they use, under the old spelling.
namespace httplib = http;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Bodies of sends and state documents; larger ones are refused (413) before
// they are read. Other routes take the HTTP layer's small default.
constexpr std::size_t kMaxRequestBytes = 8u << 20;
// Larger limits are clamped to this by std::min in inbox, not refused.
constexpr std::int64_t kMaxInboxPage = 1000;
// An inbox page stops short of the limit rather than grow past this many bytes
// (an envelope is at most about 100 KB in base64, so a page holds at least 40 of
// the largest); clients read answers of up to 64 MiB.
constexpr std::size_t kMaxInboxPageBytes = 4u << 20;

// Length of padded base64 for n bytes: every started 3-byte group takes 4 characters, e.g. n=100
// gives (102)/3*4 = 136.
constexpr std::size_t base64Len(std::size_t n) { return (n + 2) / 3 * 4; }

// Wall-clock seconds from std::time, used for timestamps stored with records; session expiry uses
// the steady clock instead.
std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A trailing newline is appended, so every error a client sees is one line of text.
void reply(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

// Compact output; the replace handler substitutes invalid UTF-8 in strings instead of throwing, so
// a bad string cannot abort the answer.
void replyJSON(httplib::Response& res, int status, const ojson& doc) {
  res.status = status;
  res.set_content(doc.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
}

// The detailed error goes only to the log; the client always sees the same text.
void internalError(httplib::Response& res, std::string_view what, const base::Error& err) {
  base::logf("%s: %s", what, err.message());
  reply(res, 500, "internal error");
}

// A JSON integer that fits in int64; floats, strings, booleans and out-of-range
// numbers do not count.
std::optional<std::int64_t> jsonInt(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  // Non-negative JSON integers are held as unsigned; one above the int64 maximum, e.g.
  // 9223372036854775808, would wrap if read as signed, so it is refused here.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

std::optional<std::string> jsonString(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The body as a JSON object, or nothing (and a 400 answer).
std::optional<json> parseObject(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, malformed text yields a discarded value, checked next; valid JSON that is
  // not an object, such as [1], is refused too.
  json doc = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    reply(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return doc;
}

// The first value of a query key. Missing keys give nothing; a malformed query
// gives nothing and a 400 answer (bad is set).
std::optional<std::string> queryValue(const httplib::Request& req, std::string_view key, bool& bad) {
  // Only bad is set here; each caller checks it and answers 400 itself. It is never reset to
  // false, so one flag can be shared by several lookups, as inbox does.
  auto pairs = ParseQuery(req.target);
  if (!pairs) {
    bad = true;
    return std::nullopt;
  }
  // The first matching key wins; later duplicates are ignored.
  for (auto& [k, v] : *pairs)
    if (k == key) return v;
  return std::nullopt;
}

// The size check guarantees exactly 32 bytes before copying, so the copy into the fixed-size
// Digest cannot overrun.
std::optional<Digest> digestOf(std::string_view hex) {
  if (!IsDigestHex(hex)) return std::nullopt;
  auto raw = base::hexDecode(hex);
  if (!raw || raw->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

}  // namespace

// web is built from opts.limits, which is sound only because opts is declared, and so initialized,
// before web.
struct Server::Impl {
  ServerOptions opts;
  std::unique_ptr<Store> store;
  BlobDir blobs;
  http::Server web;

  // Sessions by SHA-256 of the token: the table never holds a usable token, and a
  // lookup compares digests, not the secret itself.
  struct Session {
    std::int64_t accountID;
    Clock::time_point expires;
  };
  // Handlers run on several HTTP threads, so every access to sessions takes this lock.
  std::mutex sessionMu;
  std::unordered_map<std::string, Session> sessions;

  Impl(ServerOptions o, std::unique_ptr<Store> s, BlobDir b)
      : opts(std::move(o)), store(std::move(s)), blobs(std::move(b)), web(opts.limits) {}

  // Used both when storing and when looking up, so the exact token text must be hashed the same
  // way in both places.
  static std::string tokenKey(std::string_view token) {
    return base::hexEncode(cx1::crypto::Sha256(base::asBytes(token)));
  }

  std::string newSession(std::int64_t accountID) {
    // 32 random bytes hex-encoded give a 64-character token.
    std::string token = base::hexEncode(base::randomBytes(32));
    auto now = Clock::now();
    std::lock_guard lock(sessionMu);
    // Each login sweeps all expired sessions, so the table holds at most the logins within one
    // TTL; the steady clock keeps wall-clock changes from stretching or cutting sessions.
    std::erase_if(sessions, [&](const auto& kv) { return kv.second.expires <= now; });
    sessions[tokenKey(token)] = Session{accountID, now + std::chrono::seconds(opts.tokenTTLSeconds)};
    return token;
  }

  // The logged-in account, or nothing after answering 401 (or 500).
  std::optional<Account> authorize(const httplib::Request& req, httplib::Response& res) {
    std::string header = req.get_header_value("Authorization");
    // The scheme is compared case-insensitively against lowercase text, and the header must be
    // longer than it: "BEARER abc" passes, while "Bearer " with nothing after it is refused.
    constexpr std::string_view scheme = "bearer ";
    bool bearer = header.size() > scheme.size();
    for (std::size_t i = 0; bearer && i < scheme.size(); ++i)
      bearer = std::tolower(static_cast<unsigned char>(header[i])) == scheme[i];
    if (!bearer) {
      reply(res, 401, "missing bearer token");
      return std::nullopt;
    }
    // Everything after the scheme is hashed as is, so extra spaces or trailing characters make the
    // token unknown.
    std::string key = tokenKey(std::string_view(header).substr(scheme.size()));
    std::int64_t accountID = 0;
    {
      std::lock_guard lock(sessionMu);
      auto it = sessions.find(key);
      if (it == sessions.end()) {
        reply(res, 401, "unknown or expired token");
        return std::nullopt;
      }
      // An expired entry is removed on sight and answered exactly like an unknown token.
      if (it->second.expires <= Clock::now()) {
        sessions.erase(it);
        reply(res, 401, "unknown or expired token");
        return std::nullopt;
      }
      // Only the ID is copied out under the lock; the store is queried after release so a slow
      // query never holds sessionMu.
      accountID = it->second.accountID;
    }
    // The account is reread on each request so handlers see current data; one the store no longer
    // finds gives 401, a store failure 500.
    auto acc = store->AccountByID(accountID);
    if (!acc) {
      internalError(res, "authorize", acc.error());
      return std::nullopt;
    }
    if (!*acc) {
      reply(res, 401, "unknown or expired token");
      return std::nullopt;
    }
    return **acc;
  }

  using AuthedHandler = void (Impl::*)(const httplib::Request&, httplib::Response&, const Account&);
  // The wrapper calls the handler only when authorize returned an account; on failure authorize
  // has already written the answer.
  http::Handler authed(AuthedHandler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      if (auto acc = authorize(req, res)) (this->*h)(req, res, *acc);
    };
  }

  // ---- login ----

  void auth(const httplib::Request& req, httplib::Response& res) {
    auto doc = parseObject(req, res);
    if (!doc) return;
    auto address = jsonString(*doc, "address");
    auto pubHex = jsonString(*doc, "pubkey_hex");
    auto sigHex = jsonString(*doc, "sig");
    if (!address || !pubHex || !sigHex) {
      reply(res, 400, "want address, pubkey_hex and sig as texts");
      return;
    }
    // The reason is only logged; every refusal answers the same 401, so a client cannot tell which
    // check failed. The client-sent name is quoted before logging.
    auto refuse = [&](std::string_view why) {
      base::logf("login refused for %s: %s", http::QuoteCut(*address), why);
      reply(res, 401, "login refused");
    };
    // The name is checked for form before any store lookup.
    if (!ValidName(*address)) return refuse("not an account name");
    auto acc = store->FindAccount(*address);
    if (!acc) return internalError(res, "auth", acc.error());
    if (!*acc) return refuse("unknown account");
    auto pub = base::hexDecode(*pubHex);
    // The four-iterator std::equal also compares lengths, so the sent key must equal the
    // registered one byte for byte; verification then uses the stored key.
    if (!pub || !std::equal(pub->begin(), pub->end(), (*acc)->pubkey.begin(), (*acc)->pubkey.end()))
      return refuse("public key is not the registered one");
    auto sig = base::hexDecode(*sigHex);
    if (!sig || sig->size() != 64) return refuse("signature is not 64 bytes of hex");
    // The signed text is the login label, a colon and the account name, e.g. label followed by
    // ":alice" for address alice.
    std::string challenge = std::string(cx1::crypto::LoginLabel) + ":" + *address;
    auto digest = cx1::crypto::AuthDigest(base::asBytes(challenge));
    if (!cx1::crypto::Verify(cx1::crypto::PublicKey{(*acc)->pubkey}, digest, *sig))
      return refuse("bad signature");
    replyJSON(res, 200, ojson{{"token", newSession((*acc)->id)}});
  }

  // ---- mail ----

  void inbox(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    // One flag covers both lookups; any malformed query fails the request.
    bool bad = false;
    auto afterText = queryValue(req, "after", bad);
    auto limitText = queryValue(req, "limit", bad);
    auto after = afterText ? ParseCount(*afterText) : std::nullopt;
    auto limit = limitText ? ParseCount(*limitText) : std::nullopt;
    // after may be 0, limit must be at least 1, and both must be present and parse.
    if (bad || !after || !limit || *limit < 1) {
      reply(res, 400, "want after=N and limit=M (M at least 1)");
      return;
    }
    // The page is written as JSON text straight from the database rows, once,
    // and ends early when the next entry would take it past kMaxInboxPageBytes;
    // the first entry always goes in, so a page is never empty while entries
    // are left. next_seq tells the client whether more follow.
    std::string body = "{\"messages\":[";
    std::int64_t count = 0;
    body.reserve(64 << 10);
    auto walked = store->InboxEach(acc.id, *after, std::min(*limit, kMaxInboxPage), [&](const Store::InboxRow& e) {
      // The estimate adds 128 bytes for keys and numbers to both base64 lengths: a 16-byte relay
      // ID (24 characters) and a 100000-byte envelope (133336) give 133488. It is checked before
      // appending, and count > 0 lets the first entry through regardless.
      const std::size_t entryBytes = 128 + base64Len(e.relayID.size()) + base64Len(e.envelope.size());
      if (count > 0 && body.size() + entryBytes > kMaxInboxPageBytes) return false;
      if (count > 0) body += ',';
      body += base::format("{\"seq\":%d,\"msg_id_b64\":\"", e.seq);
      base::base64Append(body, e.relayID);
      body += base::format("\",\"received_at\":%d,\"received_sats\":%d,\"envelope_b64\":\"", e.receivedAt,
                           e.receivedSats);
      base::base64Append(body, e.envelope);
      body += "\"}";
      count++;
      return true;
    });
    if (!walked) return internalError(res, "inbox", walked.error());
    auto next = store->NextSeq(acc.id);
    if (!next) return internalError(res, "inbox", next.error());
    body += base::format("],\"next_seq\":%d}", *next);
    // The text is already JSON, so it is set directly rather than through replyJSON, avoiding a
    // second serialization of large envelopes.
    res.status = 200;
    res.body = std::move(body);
    res.set_header("Content-Type", "application/json");
  }

  void send(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    bool bad = false;
    auto to = queryValue(req, "to", bad);
    if (bad || !to) return reply(res, 400, "want to=NAME");

    // Decoding, signature and sender checks all run before any store call, so a rejected send
    // touches nothing stored.
    auto env = cx1::envelope::Decode(base::asBytes(req.body));
    if (!env) return reply(res, 400, env.error().message());
    auto signing = env->SigningBytes();
    if (!signing) return reply(res, 400, signing.error().message());
    // The signature is verified with the key carried in the envelope itself; the next check then
    // ties that key to the logged-in account, so one account cannot send as another.
    if (!cx1::crypto::ParsePubKey(env->SenderPubkey) ||
        !cx1::crypto::Verify(cx1::crypto::PublicKey{env->SenderPubkey}, *signing, env->Signature))
      return reply(res, 400, "envelope signature does not verify");
    if (env->SenderPubkey != acc.pubkey)
      return reply(res, 403, "envelope sender is not the logged-in account");

    std::optional<Account> recipient;
    // Only account names and key prefixes are looked up; any other text falls through to 404
    // without a store query.
    if (ValidName(*to) || IsKeyPrefix(*to)) {
      auto found = store->FindProfile(*to);
      if (!found) return internalError(res, "send", found.error());
      recipient = *found;
    }
    if (!recipient) return reply(res, 404, "unknown recipient");
    // The envelope's recipient hash must be the SHA-256 of this account's key, so an envelope for
    // one key cannot be delivered to a different account.
    if (env->RecipientHash != cx1::crypto::Sha256(recipient->pubkey))
      return reply(res, 400, "envelope is addressed to another key");

    DeliverRequest d;
    d.senderID = acc.id;
    d.recipientID = recipient->id;
    d.msgID = env->MsgID;
    // The relay assigns a fresh 16-byte ID per delivery, separate from the client's MsgID, and
    // stores the envelope bytes exactly as received.
    d.relayID = base::randomBytes(16);
    d.envelope = base::toBytes(req.body);
    d.now = unixNow();
    auto out = store->Deliver(d);
    if (!out) return internalError(res, "send", out.error());
    // Each outcome maps to a status: 409 for a duplicate, 402 naming the postage, 403 when the
    // recipient cannot take it; only Delivered falls through to 202.
    switch (out->outcome) {
      case DeliverOutcome::Duplicate:
        return reply(res, 409, "message already delivered to this recipient");
      case DeliverOutcome::InsufficientBalance:
        return reply(res, 402, base::format("insufficient balance: postage is %d sats", out->postageSats));
      case DeliverOutcome::RecipientBalanceFull:
        return reply(res, 403, "recipient's balance is at its limit and cannot take the postage");
      case DeliverOutcome::Delivered:
        break;
    }
    base::logf("delivered %s -> %s seq %d postage %d sats", acc.name, recipient->name, out->seq,
               out->postageSats);
    replyJSON(res, 202, ojson{{"msg_id", base::hexEncode(env->MsgID)}, {"status", "delivered"}});
  }

  void profile(const httplib::Request& req, httplib::Response& res, const Account&) {
    // httplib hands the path over percent-decoded. An account name, or the start
    // of a public key (12 or more hex digits, as a reply addresses its sender).
    std::string name = req.matches[1];
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (IsKeyPrefix(lower)) name = lower;
    else if (!ValidName(name)) return reply(res, 404, "unknown account");
    auto acc = store->FindProfile(name);
    if (!acc) return internalError(res, "profile", acc.error());
    if (!*acc) return reply(res, 404, "unknown account");
    replyJSON(res, 200,
              ojson{{"pubkey", base::hexEncode((*acc)->pubkey)}, {"postage_sats", (*acc)->postageSats}});
  }

  // ---- account ----

  void balance(const httplib::Request&, httplib::Response& res, const Account& acc) {
    // The balance is the one read in authorize at the start of this request.
    replyJSON(res, 200, ojson{{"balance_msat", acc.balanceMsat}});
  }

  void getState(const httplib::Request&, httplib::Response& res, const Account& acc) {
    auto st = store->State(acc.id);
    if (!st) return internalError(res, "state", st.error());
    replyJSON(res, 200, ojson{{"version", st->version}, {"state_b64", base::base64Encode(st->data)}});
  }

  void putState(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    auto doc = parseObject(req, res);
    if (!doc) return;
    auto expect = jsonInt(*doc, "expect_version");
    auto b64 = jsonString(*doc, "state_b64");
    if (!expect || !b64) return reply(res, 400, "want expect_version (integer) and state_b64 (text)");
    auto data = base::base64Decode(*b64);
    if (!data) return reply(res, 400, "state_b64: " + data.error().message());
    // expect_version must equal the stored version; an empty result means it did not, answered
    // 409, so the client must reread with getState and retry.
    auto v = store->PutState(acc.id, *expect, *data);
    if (!v) return internalError(res, "state", v.error());
    if (!*v) return reply(res, 409, "version conflict: expect_version is not the current version");
    replyJSON(res, 200, ojson{{"version", **v}});
  }

  void statement(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    bool bad = false;
    auto fmt = queryValue(req, "fmt", bad);
    // fmt has no default; any other value is refused.
    if (bad || !fmt || (*fmt != "json" && *fmt != "csv")) return reply(res, 400, "want fmt=json or fmt=csv");
    auto rows = store->Statement(acc.id);
    if (!rows) return internalError(res, "statement", rows.error());
    if (*fmt == "json") {
      res.status = 200;
      res.set_content(StatementJSON(*rows), "application/json");
    } else {
      res.status = 200;
      res.set_content(StatementCSV(*rows), "text/csv; charset=utf-8");
    }
  }

  // ---- blobs and drive ----

  void uploadBlob(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    bool bad = false;
    auto kind = queryValue(req, "kind", bad);
    // Without kind the upload is an ordinary blob; the only accepted kind is "drive", which counts
    // against the drive quota and may yield OverQuota.
    if (bad || (kind && *kind != "drive")) return reply(res, 400, "unknown blob kind");
    const bool drive = kind.has_value();
    // The route already refuses announced lengths above the same cap; this checks the body
    // actually received.
    if (static_cast<std::int64_t>(req.body.size()) > opts.maxBlobBytes)
      return reply(res, 413, base::format("blob larger than %d bytes", opts.maxBlobBytes));

    base::ByteView data = base::asBytes(req.body);
    // The key is the digest of the content, so identical bytes map to one blob; the file write is
    // handed to PutBlob as a callback rather than done here.
    Digest sha = cx1::crypto::Sha256(data);
    auto out = store->PutBlob(acc.id, sha, static_cast<std::int64_t>(data.size()), drive, unixNow(),
                              [&] { return blobs.Ensure(sha, data); });
    if (!out) return internalError(res, "blob upload", out.error());
    if (*out == BlobOutcome::OverQuota) return reply(res, 413, "drive quota exceeded");
    replyJSON(res, 200, ojson{{"sha256_hex", base::hexEncode(sha)}});
  }

  void getBlob(const httplib::Request& req, httplib::Response& res, const Account&) {
    auto sha = digestOf(req.matches[1].str());
    // The digest comes from the path capture and must be 64 lowercase hex digits.
    if (!sha) return reply(res, 400, "blob digest must be 64 lowercase hex digits");
    auto known = store->HasBlob(*sha);
    if (!known) return internalError(res, "blob", known.error());
    if (!*known) return reply(res, 404, "no such blob");
    auto data = blobs.Read(*sha);
    // Record and file can disagree; a recorded but unreadable blob is logged and answered 404 like
    // a missing one.
    if (!data) {
      base::logf("WARN: blob %s recorded but unreadable: %s", base::hexEncode(*sha), data.error().message());
      return reply(res, 404, "no such blob");
    }
    res.status = 200;
    // Moved in, not copied: drive chunks are a mebibyte each.
    res.body = std::move(*data);
    res.set_header("Content-Type", "application/octet-stream");
  }

  void deleteBlob(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    auto doc = parseObject(req, res);
    if (!doc) return;
    auto text = jsonString(*doc, "sha");
    auto sha = text ? digestOf(*text) : std::nullopt;
    if (!sha) return reply(res, 400, "want sha as 64 lowercase hex digits");
    // Removal of the file is handed to the store as a callback; a false result means this account
    // holds no such drive blob.
    auto out = store->ReleaseDriveBlob(acc.id, *sha, [&] { blobs.Remove(*sha); });
    if (!out) return internalError(res, "blob delete", out.error());
    if (!*out) return reply(res, 404, "no such drive blob for this account");
    replyJSON(res, 200, ojson::object());
  }

  void driveUsage(const httplib::Request&, httplib::Response& res, const Account& acc) {
    auto usage = store->Drive(acc.id);
    if (!usage) return internalError(res, "drive usage", usage.error());
    ojson tiers = ojson::array();
    // Tiers are listed in price-list order, and a tier's position is the index driveBuy expects.
    for (const auto& t : pricing::kDriveTiers) tiers.push_back(ojson{{"gb", t.gb}, {"sats", t.sats}});
    replyJSON(res, 200,
              ojson{{"enabled", true},
                    {"used_bytes", usage->usedBytes},
                    {"quota_bytes", usage->quotaBytes},
                    {"tiers", std::move(tiers)}});
  }

  void driveBuy(const httplib::Request& req, httplib::Response& res, const Account& acc) {
    auto doc = parseObject(req, res);
    if (!doc) return;
    auto tier = jsonInt(*doc, "tier");
    // The index must lie in 0..size-1: with two tiers, 2 is refused. Tier 1 grants 10 * 2^30 =
    // 10737418240 bytes for 8000 sats.
    if (!tier || *tier < 0 || *tier >= static_cast<std::int64_t>(pricing::kDriveTiers.size()))
      return reply(res, 400, "unknown tier");
    const auto& t = pricing::kDriveTiers[static_cast<std::size_t>(*tier)];
    auto out = store->BuyDrive(acc.id, t.sats, t.gb * pricing::kGiB,
                               base::format("drive tier %d GB", t.gb), unixNow());
    if (!out) return internalError(res, "drive buy", out.error());
    if (*out == PurchaseOutcome::InsufficientBalance)
      return reply(res, 402, base::format("insufficient balance: tier costs %d sats", t.sats));
    base::logf("drive tier %d GB bought by %s", t.gb, acc.name);
    replyJSON(res, 200, ojson::object());
  }

  void routes() {
    const auto blobCap = static_cast<std::size_t>(opts.maxBlobBytes);
    // Same text as uploadBlob's own 413, so both refusals read alike.
    const std::string blobTooLarge = base::format("blob larger than %d bytes", opts.maxBlobBytes);
    // Login is the only unwrapped route, since it is what issues tokens. Routes given no cap take
    // the HTTP layer's default; state uploads and sends take kMaxRequestBytes.
    web.Route("POST", "/v1/auth", [this](const httplib::Request& req, httplib::Response& res) { auth(req, res); });
    web.Route("GET", "/v1/inbox", authed(&Impl::inbox));
    web.Route("GET", "/v1/state", authed(&Impl::getState));
    web.Route("PUT", "/v1/state", authed(&Impl::putState), kMaxRequestBytes);
    web.Route("GET", "/v1/balance", authed(&Impl::balance));
    // Patterns match the whole decoded path; the capture group becomes matches[1] in the handler.
    web.Route("GET", "/v1/profile/(.+)", authed(&Impl::profile));
    web.Route("POST", "/v1/send", authed(&Impl::send), kMaxRequestBytes);
    web.Route("POST", "/v1/blob", authed(&Impl::uploadBlob), blobCap, blobTooLarge);
    web.Route("GET", "/v1/blob/(.+)", authed(&Impl::getBlob));
    web.Route("DELETE", "/v1/blob", authed(&Impl::deleteBlob));
    web.Route("GET", "/v1/drive/usage", authed(&Impl::driveUsage));
    web.Route("POST", "/v1/drive/buy", authed(&Impl::driveBuy));
    web.Route("GET", "/v1/statement", authed(&Impl::statement));
  }
};

Server::Server(ServerOptions opts, std::unique_ptr<Store> store, BlobDir blobs)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(store), std::move(blobs))) {
  // Routes are registered at construction, so the table is complete before Bind or Run.
  impl_->routes();
}

Server::~Server() = default;

// Listens on the address from the options; the result carries the port actually taken.
base::Result<ListenAddr> Server::Bind() { return impl_->web.Bind(impl_->opts.listen); }

bool Server::Run() { return impl_->web.Run(); }

void Server::Stop() { impl_->web.Stop(); }

}  // namespace relay
