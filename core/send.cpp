#include "core/send.h"

#include <array>
#include <cctype>
#include <chrono>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/mail.h"
#include "cx1/envelope.h"

namespace core {
namespace {

// White space as Unicode defines it, so a name pasted with a no-break space
// still finds its account.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::string_view trimSpace(std::string_view s) {
  for (bool more = true; more;) {
    more = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) s.remove_prefix(sp.size()), more = true;
      if (s.ends_with(sp)) s.remove_suffix(sp.size()), more = true;
    }
  }
  return s;
}

// The relay's blob identifier as the 32-byte reference an envelope carries.
base::Result<cx1::envelope::Hash32> blobRef(std::string_view sha) {
  auto raw = sha.size() == 64 ? base::hexDecode(sha) : base::Result<base::Bytes>(base::Bytes{});
  if (!raw || raw->size() != 32) return base::failf("ungültige Blob-Kennung %q", sha);
  cx1::envelope::Hash32 h{};
  std::copy(raw->begin(), raw->end(), h.begin());
  return h;
}

// Uploads one attachment, chunked with a manifest when over 1 MiB, and returns
// its payload entry.
base::Result<Attachment> uploadAttachment(const base::Context& ctx, Client& client, const ComposeAttachment& a,
                                          const std::function<void(const std::string&)>& progress) {
  const auto size = static_cast<std::int64_t>(a.Bytes.size());
  if (!NeedsChunking(size)) {
    if (progress) progress(base::format("„%s“…", a.Name));
    auto sha = client.UploadBlob(ctx, a.Bytes);
    if (!sha) return base::failf("Anhang %q: %w", a.Name, sha.error());
    return Attachment{*sha, a.Name, size, false, 0};
  }
  Manifest m;
  m.V = 1;
  m.Size = size;
  const auto pieces = SplitChunks(a.Bytes);
  for (base::ByteView piece : pieces) {
    if (progress) progress(base::format("„%s“: Scheibe %d/%d…", a.Name, m.Chunks.size() + 1, pieces.size()));
    auto sha = client.UploadBlob(ctx, piece);
    if (!sha) return base::failf("Anhang-Chunk %q: %w", a.Name, sha.error());
    m.Chunks.push_back(std::move(*sha));
  }
  auto text = ManifestBytes(m);
  if (!text) return base::failf("Manifest: %w", text.error());
  auto sha = client.UploadBlob(ctx, base::asBytes(*text));
  if (!sha) return base::failf("Manifest-Upload %q: %w", a.Name, sha.error());
  return Attachment{*sha, a.Name, size, true, static_cast<std::int64_t>(m.Chunks.size())};
}

// A forwarded attachment is sent by its existing reference only when the relay
// still holds it, whole: the blob itself, and for a chunked one the manifest's
// chunks, each checked against its digest by Blob. Without this the recipient
// would get a reference nobody can follow.
base::Status checkForwarded(const base::Context& ctx, Client& client, const Attachment& a) {
  auto blob = client.Blob(ctx, a.SHA256);
  if (!blob) return base::failf("weitergeleiteter Anhang %q ist auf dem Relay nicht mehr abrufbar: %w", a.Name, blob.error());
  if (!a.Chunked) return {};
  auto m = ParseManifest(*blob);
  if (!m) return base::failf("weitergeleiteter Anhang %q: %w", a.Name, m.error());
  if (static_cast<std::int64_t>(m->Chunks.size()) != a.Chunks || m->Size != a.Size)
    return base::failf("weitergeleiteter Anhang %q: Manifest passt nicht zum Anhang", a.Name);
  for (std::size_t i = 0; i < m->Chunks.size(); ++i) {
    auto part = client.Blob(ctx, m->Chunks[i]);
    if (!part)
      return base::failf("weitergeleiteter Anhang %q: Scheibe %d/%d ist auf dem Relay nicht mehr abrufbar: %w", a.Name,
                         i + 1, m->Chunks.size(), part.error());
  }
  return {};
}

// The payload's size before anything is uploaded: every blob identifier is 64
// hex digits, so placeholders give the exact length the real payload will have.
base::Result<std::size_t> payloadSize(const ComposeOpts& opts) {
  payload p;
  p.Subject = opts.Subject;
  p.Body = opts.Body;
  p.Attachments = opts.Forwarded;
  for (const auto& a : opts.Attachments) {
    const auto size = static_cast<std::int64_t>(a.Bytes.size());
    const bool chunked = NeedsChunking(size);
    p.Attachments.push_back({std::string(64, '0'), a.Name, size, chunked,
                             chunked ? static_cast<std::int64_t>((a.Bytes.size() + ChunkSize - 1) / ChunkSize) : 0});
  }
  auto text = encodePayload(p);
  if (!text) return base::fail(text.error());
  base::wipe(text->data(), text->size());
  return text->size();
}

}  // namespace

base::Result<SendResult> ComposeAndSend(const base::Context& ctx, Client& client,
                                        const cx1::crypto::PrivateKey& key, const ComposeOpts& opts) {
  std::string to(trimSpace(opts.To));
  // The start of a key, as a reply addresses its sender; the relay knows keys in
  // lower case.
  if (IsKeyPrefix(to))
    for (auto& ch : to) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (to.empty()) return base::fail(base::Error("Empfänger fehlt"));
  // Checked before the look-up and the uploads: a mail that cannot go out must
  // not cost its attachments' uploads first.
  auto size = payloadSize(opts);
  if (!size) return base::failf("payload: %w", size.error());
  if (*size > MaxPayloadBytes)
    return base::failf(
        "Nachrichtentext zu lang: Text, Betreff und Anhangliste ergeben %d Bytes, höchstens %d Bytes sind möglich",
        *size, MaxPayloadBytes);

  auto prof = client.Profile(ctx, to);
  if (!prof) return base::failf("Profil nicht gefunden: %w", prof.error());
  auto recipientRaw = base::hexDecode(prof->Pubkey);
  if (!recipientRaw || recipientRaw->size() != 33) return base::fail(base::Error("ungültiger Empfänger-Pubkey"));
  auto recipient = cx1::crypto::ParsePubKey(*recipientRaw);
  if (!recipient) return base::failf("Empfänger-Pubkey: %w", recipient.error());

  cx1::envelope::Envelope env;
  payload p;
  // Forwarded ones first, in their original order; checked before any upload,
  // so a forward that cannot go out costs nothing.
  for (const auto& a : opts.Forwarded) {
    if (opts.OnProgress) opts.OnProgress(base::format("„%s“ prüfen…", a.Name));
    if (auto st = checkForwarded(ctx, client, a); !st) return base::fail(st.error());
    auto ref = blobRef(a.SHA256);
    if (!ref) return base::failf("Anhang %q: %w", a.Name, ref.error());
    env.BlobRefs.push_back(*ref);
    p.Attachments.push_back(a);
    if (env.BlobRefs.size() > MaxBlobRefs) return base::failf("Zu viele Anhang-Scheiben (max %d)", MaxBlobRefs);
  }
  for (const auto& a : opts.Attachments) {
    auto entry = uploadAttachment(ctx, client, a, opts.OnProgress);
    if (!entry) return base::fail(entry.error());
    // The relay is trusted to name blobs by their digest; anything else would
    // make a reference no reader can follow, so the send stops here.
    auto ref = blobRef(entry->SHA256);
    if (!ref) return base::failf("Anhang %q: %w", a.Name, ref.error());
    env.BlobRefs.push_back(*ref);
    p.Attachments.push_back(std::move(*entry));
    if (env.BlobRefs.size() > MaxBlobRefs) return base::failf("Zu viele Anhang-Scheiben (max %d)", MaxBlobRefs);
  }

  base::randomBytes(env.MsgID.data(), env.MsgID.size());
  env.RecipientHash = cx1::crypto::Sha256(*recipientRaw);
  base::Bytes ad(env.RecipientHash.begin(), env.RecipientHash.end());
  ad.insert(ad.end(), env.MsgID.begin(), env.MsgID.end());

  p.Subject = opts.Subject;
  p.Body = opts.Body;
  auto text = encodePayload(p);
  if (!text) return base::failf("payload: %w", text.error());
  base::WipeOnExit wipeText(text->data(), text->size());
  auto box = cx1::crypto::EncryptForRecipient(*recipient, base::asBytes(*text), ad);
  if (!box) return base::failf("ECIES: %w", box.error());

  env.SenderPubkey = cx1::crypto::PublicBytes(key);
  env.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  env.PayloadCiphertext = std::move(box->Sealed);
  env.EphemeralPubkey = box->EphemeralPubkey;
  env.Signup = opts.Signup;
  auto sig = cx1::crypto::SignEnvelope(env, key);
  if (!sig) return base::failf("Signatur: %w", sig.error());
  env.Signature.assign(sig->begin(), sig->end());
  auto wire = env.MarshalBinary();
  if (!wire) return base::failf("Envelope: %w", wire.error());

  auto res = client.SendRaw(ctx, to, *wire);
  if (!res) return base::fail(res.error());
  if (res->MsgID.empty()) res->MsgID = base::hexEncode(env.MsgID);
  return res;
}

}  // namespace core
