// The relay's endpoints, one method each. All but SendRaw go through do_.
#include <nlohmann/json.hpp>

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

}  // namespace

base::Result<InboxPage> Client::Inbox(const base::Context& ctx, std::int64_t after, std::int64_t limit) {
  auto body = do_(ctx, "GET", base::format("/v1/inbox?after=%d&limit=%d", after, limit));
  if (!body) return base::fail(body.error());
  return decode<InboxPage>(*body, "InboxPage", "inbox decode: %w", [](Reader& r, InboxPage& p) {
    r.records("messages", "InboxMessage", p.Messages, readMessage);
    r.get("next_seq", p.NextSeq);
  });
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
