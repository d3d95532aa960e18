#include "core/mail.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/jsonread.h"
#include "cx1/envelope.h"

namespace core {
namespace {

using jsonread::json;
using jsonread::Reader;

// Absent keys keep the defaults; the Reader stops at the first value of the wrong type.
void readAttachment(Reader& r, Attachment& a) {
  r.get("sha256", a.SHA256);
  r.get("name", a.Name);
  r.get("size", a.Size);
  r.get("chunked", a.Chunked);
  r.get("chunks", a.Chunks);
}

// "headers": an object of texts; null or absent leaves the map empty.
base::Status readHeaders(const json& doc, std::map<std::string, std::string>& out) {
  // A null document passes the Reader as an empty object, and here it likewise yields no headers.
  if (!doc.is_object()) return {};
  auto it = doc.find("headers");
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object())
    return base::failf("json: cannot unmarshal %s into payload.headers of type map", jsonread::describe(*it));
  // The first non-string value fails the whole read; decodePayload then discards the partly filled
  // map.
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string())
      return base::failf("json: cannot unmarshal %s into payload.headers of type string", jsonread::describe(v));
    out[k] = v.get<std::string>();
  }
  return {};
}

}  // namespace

base::Result<std::string> encodePayload(const payload& p) {
  try {
    // ordered_json keeps insertion order, so keys come out as attachments, body, headers, subject.
    nlohmann::ordered_json atts = nlohmann::ordered_json::array();
    for (const auto& a : p.Attachments) {
      nlohmann::ordered_json e;
      e["sha256"] = a.SHA256;
      e["name"] = a.Name;
      e["size"] = a.Size;
      if (a.Chunked) e["chunked"] = true;
      // Zero chunks are omitted; on reading, an absent key leaves 0, so the value survives a round
      // trip.
      if (a.Chunks != 0) e["chunks"] = a.Chunks;
      atts.push_back(std::move(e));
    }
    // Written as {} even when there are no headers.
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [k, v] : p.Headers) headers[k] = v;
    nlohmann::ordered_json doc;
    doc["attachments"] = std::move(atts);
    doc["body"] = p.Body;
    doc["headers"] = std::move(headers);
    doc["subject"] = p.Subject;
    // Texts that are not valid UTF-8 (a file name from a foreign file system)
    // are sent with replacement characters rather than refused.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Any exception from building or dumping becomes an error with nlohmann's tag removed.
    return base::fail(base::Error(jsonread::parserMessage(e.what())));
  }
}

base::Result<payload> decodePayload(base::ByteView text) {
  auto doc = jsonread::parse(text);
  if (!doc) return base::fail(doc.error());
  payload p;
  Reader r(*doc, "payload");
  // A top-level value that is neither an object nor null reads no fields; status() then carries
  // the error.
  if (r.ok()) {
    r.get("subject", p.Subject);
    r.get("body", p.Body);
    r.records("attachments", "Attachment", p.Attachments, readAttachment);
  }
  if (auto st = r.status(); !st) return base::fail(st.error());
  // The Reader has no map getter, so headers are read from the raw document once the other fields
  // succeeded.
  if (auto st = readHeaders(*doc, p.Headers); !st) return base::fail(st.error());
  return p;
}

// For example, seq 42 gives "seq:42"; the colon keeps it apart from a hex message id.
std::string UnreadableID(std::int64_t seq) { return "seq:" + std::to_string(seq); }

Mail UnreadableMail(const InboxMessage& m, std::string reason) {
  Mail mail;
  mail.Seq = m.Seq;
  mail.MsgID = UnreadableID(m.Seq);
  mail.ReceivedAt = m.ReceivedAt;
  mail.ReceivedSats = m.ReceivedSats;
  // An empty reason is replaced, so DecodeError is never empty.
  mail.DecodeError = reason.empty() ? "unbekannter Fehler" : std::move(reason);
  return mail;
}

// The first 12 hex digits, which are 6 key bytes; a shorter text is returned whole.
std::string senderShort(std::string_view senderPubHex) { return std::string(senderPubHex.substr(0, 12)); }

base::Result<Mail> DecodeMail(const cx1::crypto::PrivateKey& key, const InboxMessage& m) {
  auto raw = base::base64Decode(m.EnvelopeB64);
  if (!raw) return base::failf("envelope b64: %w", raw.error());
  auto env = cx1::envelope::Decode(*raw);
  if (!env) return base::failf("envelope: %w", env.error());

  // The signature is checked before anything is decrypted: a forged or altered
  // envelope never reaches the payload key.
  auto signing = env->SigningBytes();
  // ErrBadSignature is wrapped with %w and the cause appended with %v, so callers can test for a
  // bad signature.
  if (!signing) return base::failf("%w: %v", ErrBadSignature, signing.error());
  auto sender = cx1::crypto::ParsePubKey(env->SenderPubkey);
  if (!sender) return base::failf("%w: sender key: %v", ErrBadSignature, sender.error());
  if (!cx1::crypto::Verify(*sender, *signing, env->Signature)) return base::fail(ErrBadSignature);

  // Associated data: the recipient hash followed by the message id, in that order.
  base::Bytes ad(env->RecipientHash.begin(), env->RecipientHash.end());
  ad.insert(ad.end(), env->MsgID.begin(), env->MsgID.end());
  auto plain = cx1::crypto::DecryptForRecipient(key, env->EphemeralPubkey, env->PayloadCiphertext, ad);
  if (!plain) return base::failf("payload decrypt: %w", plain.error());
  base::WipeOnExit wipePlain(*plain);
  auto p = decodePayload(*plain);
  if (!p) return base::failf("payload json: %w", p.error());

  Mail mail;
  mail.Seq = m.Seq;
  mail.MsgID = base::hexEncode(env->MsgID);
  mail.Subject = std::move(p->Subject);
  mail.Body = std::move(p->Body);
  mail.Headers = std::move(p->Headers);
  mail.Attachments = std::move(p->Attachments);
  for (const auto& ref : env->BlobRefs) mail.BlobRefs.push_back(base::hexEncode(ref));
  mail.ReceivedAt = m.ReceivedAt;
  mail.ReceivedSats = m.ReceivedSats;
  mail.SenderPub = base::hexEncode(env->SenderPubkey);
  mail.SenderShort = senderShort(mail.SenderPub);
  mail.Signup = env->Signup;
  // A payload that lists nothing still gets one entry per blob reference, so
  // the reader can offer them.
  if (mail.Attachments.empty()) {
    // Two references and no listed attachments give "anhang-1" and "anhang-2", counting from one,
    // with size 0 and not chunked.
    for (std::size_t i = 0; i < mail.BlobRefs.size(); i++)
      mail.Attachments.push_back({mail.BlobRefs[i], base::format("anhang-%d", i + 1), 0, false, 0});
  }
  return mail;
}

}  // namespace core
