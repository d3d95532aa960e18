// The relay's endpoints, one method each. All but SendRaw go through do_.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/encoding.h"
#include "core/client.h"
#include "core/jsonread.h"
#include "core/transport.h"

namespace core {
namespace {

using jsonread::Reader;

// Decodes a body into a record with read(Reader&); the failure is wrapped with
// the operation's context.
template <class T, class F>
base::Result<T> decode(base::ByteView body, std::string_view record, std::string_view context, F read) {
  auto doc = jsonread::parse(body);
  if (!doc) return base::failf(context, doc.error());
  T out{};
  Reader r(*doc, record);
  if (r.ok()) read(r, out);
  if (auto st = r.status(); !st) return base::failf(context, st.error());
  return out;
}

void readMessage(Reader& r, InboxMessage& m) {
  r.get("seq", m.Seq);
  r.get("msg_id_b64", m.MsgIDB64);
  r.get("received_at", m.ReceivedAt);
  r.get("received_sats", m.ReceivedSats);
  r.get("envelope_b64", m.EnvelopeB64);
}

void readTier(Reader& r, DriveTier& t) {
  r.get("gb", t.GB);
  r.get("sats", t.Sats);
}

void readRow(Reader& r, StatementRow& s) {
  r.get("id", s.ID);
  r.get("ts", s.Ts);
  r.get("zeit", s.Zeit);
  r.get("art", s.Art);
  r.get("waehrung", s.Waehrung);
  r.get("msat", s.Msat);
  r.get("sat", s.Sat);
  r.get("referenz", s.Ref);
  r.get("eur", s.Eur);
}

base::Error pageError(const base::Error& inner) {
  std::vector<const base::Kind*> kinds = inner.kinds();
  kinds.push_back(&ErrInboxPage);
  return base::Error("inbox decode: " + inner.message(), std::move(kinds));
}

// The answer entry by entry: an entry of the wrong shape comes back marked Bad
// (its seq is all the caller needs to step past it); only an answer that is not
// JSON, has no list of entries or an entry without a readable seq fails whole.
base::Result<InboxPage> readInboxPage(base::ByteView body) {
  auto doc = jsonread::parse(body);
  if (!doc) return base::fail(pageError(doc.error()));
  InboxPage page;
  Reader top(*doc, "InboxPage");
  top.get("next_seq", page.NextSeq);
  if (auto st = top.status(); !st) return base::fail(pageError(st.error()));
  auto list = doc->find("messages");
  if (list == doc->end() || list->is_null()) return page;
  if (!list->is_array())
    return base::fail(pageError(base::errorf("json: cannot unmarshal %s into InboxPage.messages of type list",
                                             jsonread::describe(*list))));
  page.Messages.reserve(list->size());
  for (const auto& e : *list) {
    InboxMessage m;
    Reader seq(e, "InboxMessage");
    seq.get("seq", m.Seq);
    if (auto st = seq.status(); !st) return base::fail(pageError(st.error()));
    if (!e.is_object() || !e.contains("seq"))
      return base::fail(pageError(base::Error("json: inbox entry without \"seq\"")));
    Reader r(e, "InboxMessage");
    readMessage(r, m);
    if (auto st = r.status(); !st) {
      const std::int64_t s = m.Seq;
      m = InboxMessage{};
      m.Seq = s;
      m.Bad = "inbox entry: " + st.error().message();
    }
    page.Messages.push_back(std::move(m));
  }
  return page;
}

// The seq of the first entry at the start of an answer that did not parse (cut
// at the read limit, or broken further on): {"messages":[{"seq":N,...
std::optional<std::int64_t> leadingSeq(base::ByteView body) {
  std::string_view text = base::asText(body.first(std::min<std::size_t>(body.size(), 4096)));
  auto skipWS = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) i++;
    return i;
  };
  std::size_t i = skipWS(0);
  for (std::string_view tok : {"{", "\"messages\"", ":", "[", "{", "\"seq\"", ":"}) {
    if (text.substr(i, tok.size()) != tok) return std::nullopt;
    i = skipWS(i + tok.size());
  }
  std::int64_t v = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 18; i++, digits++) v = v * 10 + (text[i] - '0');
  if (digits == 0 || (i < text.size() && text[i] >= '0' && text[i] <= '9')) return std::nullopt;
  return v;
}

}  // namespace

bool IsKeyPrefix(std::string_view s) {
  if (s.size() < 12 || s.size() > 66) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

base::Result<InboxPage> Client::Inbox(const base::Context& ctx, std::int64_t after, std::int64_t limit) {
  bool cut = false;
  auto body = do_(ctx, "GET", base::format("/v1/inbox?after=%d&limit=%d", after, limit), std::nullopt, &cut);
  if (!body) return base::fail(body.error());
  // An answer over the read limit comes back as its head only: whatever that
  // parses to, it is not the whole page.
  auto page = cut ? base::Result<InboxPage>(base::fail(pageError(base::errorf(
                        "answer larger than %d MiB", MaxWrappedBody >> 20))))
                  : readInboxPage(*body);
  if (page || limit != 1) return page;
  // A single entry that cannot be read: its seq lets the caller record it and
  // step past it instead of asking for it forever.
  auto seq = leadingSeq(*body);
  if (!seq || *seq <= after) return page;
  InboxMessage m;
  m.Seq = *seq;
  m.Bad = cut ? base::format("Eintrag größer als %d MiB", MaxWrappedBody >> 20)
              : "Eintrag nicht lesbar: " + page.error().message();
  InboxPage one;
  one.Messages.push_back(std::move(m));
  return one;
}

base::Result<StateResult> Client::State(const base::Context& ctx) {
  auto body = do_(ctx, "GET", "/v1/state");
  if (!body) return base::fail(body.error());
  std::string b64;
  auto version = decode<std::int64_t>(*body, "stateResponse", "state decode: %w", [&](Reader& r, std::int64_t& v) {
    r.get("version", v);
    r.get("state_b64", b64);
  });
  if (!version) return base::fail(version.error());
  StateResult out;
  out.Version = *version;
  if (!b64.empty()) {
    auto raw = base::base64Decode(b64);
    if (!raw) return base::failf("state_b64: %w", raw.error());
    out.State = std::move(*raw);
  }
  return out;
}

base::Result<std::int64_t> Client::Balance(const base::Context& ctx) {
  auto body = do_(ctx, "GET", "/v1/balance");
  if (!body) return base::fail(body.error());
  return decode<std::int64_t>(*body, "balanceResponse", "balance decode: %w",
                              [](Reader& r, std::int64_t& v) { r.get("balance_msat", v); });
}

base::Result<ProfileResult> Client::Profile(const base::Context& ctx, std::string_view name) {
  auto body = do_(ctx, "GET", "/v1/profile/" + escapePathSegment(name));
  if (!body) return base::fail(body.error());
  auto p = decode<ProfileResult>(*body, "ProfileResult", "profile decode: %v", [](Reader& r, ProfileResult& out) {
    r.get("pubkey", out.Pubkey);
    r.get("postage_sats", out.PostageSats);
  });
  if (!p) return base::fail(p.error());
  if (p->Pubkey.empty()) return base::fail(base::Error("profile decode: empty pubkey"));
  // Asked by the start of a key, the answer must be a key with that start: a
  // relay that resolved the text as an account name would hand over someone else.
  if (IsKeyPrefix(name)) {
    bool match = p->Pubkey.size() >= name.size();
    for (std::size_t i = 0; match && i < name.size(); i++)
      match = std::tolower(static_cast<unsigned char>(p->Pubkey[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (!match) return base::failf("profile: key %q does not start with %q", truncate(base::asBytes(p->Pubkey), 66), name);
  }
  return p;
}

base::Result<std::int64_t> Client::PushState(const base::Context& ctx, std::int64_t expectVersion,
                                             std::string_view stateB64) {
  const std::string body = base::format("{\"expect_version\":%d,\"state_b64\":\"%s\"}", expectVersion, stateB64);
  for (int attempt = 1;; attempt++) {
    auto r = do_(ctx, "PUT", "/v1/state", base::asBytes(body));
    if (!r) {
      // A version conflict is tried again with the same body, three times in
      // all; the caller settles a lasting one by fetching and merging.
      if (attempt < 3 && isVersionConflict(r.error())) continue;
      return base::fail(r.error());
    }
    return decode<std::int64_t>(*r, "pushResponse", "PushState decode: %w",
                                [](Reader& rd, std::int64_t& v) { rd.get("version", v); });
  }
}

base::Result<SendResult> Client::SendRaw(const base::Context& ctx, std::string_view to, base::ByteView envelope) {
  auto r = hc_->roundTrip(ctx, "POST", Base + "/v1/send?to=" + escapeQuery(to),
                          {"Authorization: Bearer " + getToken(), "Content-Type: application/octet-stream"},
                          envelope, MaxSmallBody);
  if (!r) return base::failf("send: %w", r.error());
  if (r->status == 202) {
    auto res = decode<SendResult>(r->body, "SendResult", "%w", [](Reader& rd, SendResult& s) {
      rd.get("msg_id", s.MsgID);
      rd.get("status", s.Status);
    });
    // Accepted all the same; only the details are missing.
    if (!res) return SendResult{"", "pending"};
    return res;
  }
  if (r->status == 402) return base::fail(base::Error("Guthaben unzureichend"));
  return base::failf("send: %d %s", r->status, truncate(r->body, 160));
}

base::Result<core::DriveUsage> Client::DriveUsage(const base::Context& ctx) {
  auto body = do_(ctx, "GET", "/v1/drive/usage");
  if (!body) return base::fail(body.error());
  return decode<core::DriveUsage>(*body, "DriveUsage", "drive usage decode: %w", [](Reader& r, core::DriveUsage& u) {
    r.get("enabled", u.Enabled);
    r.get("used_bytes", u.UsedBytes);
    r.get("quota_bytes", u.QuotaBytes);
    r.records("tiers", "DriveTier", u.Tiers, readTier);
  });
}

base::Status Client::BuyTier(const base::Context& ctx, int tier) {
  const std::string body = base::format("{\"tier\":%d}", tier);
  if (auto r = do_(ctx, "POST", "/v1/drive/buy", base::asBytes(body)); !r) return base::fail(r.error());
  return {};
}

base::Status Client::DeleteDriveBlob(const base::Context& ctx, std::string_view sha) {
  nlohmann::ordered_json j;
  j["sha"] = std::string(sha);
  const std::string body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto r = do_(ctx, "DELETE", "/v1/blob", base::asBytes(body)); !r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<StatementRow>> Client::Statement(const base::Context& ctx) {
  auto body = do_(ctx, "GET", "/v1/statement?fmt=json");
  if (!body) return base::fail(body.error());
  return decode<std::vector<StatementRow>>(
      *body, "statementResponse", "statement decode: %w",
      [](Reader& r, std::vector<StatementRow>& rows) { r.records("zeilen", "StatementRow", rows, readRow); });
}

base::Result<base::Bytes> Client::CsvStatement(const base::Context& ctx) {
  return do_(ctx, "GET", "/v1/statement?fmt=csv");
}

}  // namespace core
