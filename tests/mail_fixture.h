#pragma once
// Mails as a sender's client puts them on the wire, for tests that need inbox
// entries without the composer: any payload text, sealed for the recipient or,
// to make an entry the recipient can never read, for another key.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/format.h"
#include "base/secure.h"
#include "core/mail.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"

namespace mailfx {

inline std::string payloadJSON(const std::string& subject, const std::string& body = "") {
  core::payload p;
  p.Subject = subject;
  p.Body = body;
  return *core::encodePayload(p);
}

// The signed envelope from sender to recipient, its payload sealed for sealFor.
inline base::Result<base::Bytes> envelope(const cx1::crypto::PrivateKey& sender, const cx1::crypto::Pub33& recipient,
                                          std::string_view payloadText, const cx1::crypto::Pub33& sealFor) {
  cx1::envelope::Envelope env;
  base::randomBytes(env.MsgID.data(), env.MsgID.size());
  env.RecipientHash = cx1::crypto::Sha256(recipient);
  base::Bytes ad(env.RecipientHash.begin(), env.RecipientHash.end());
  ad.insert(ad.end(), env.MsgID.begin(), env.MsgID.end());
  auto box = cx1::crypto::EncryptForRecipient({sealFor}, base::asBytes(payloadText), ad);
  if (!box) return base::fail(box.error());
  env.SenderPubkey = cx1::crypto::PublicBytes(sender);
  env.Timestamp = 1700000000;
  env.PayloadCiphertext = std::move(box->Sealed);
  env.EphemeralPubkey = box->EphemeralPubkey;
  auto sig = cx1::crypto::SignEnvelope(env, sender);
  if (!sig) return base::fail(sig.error());
  env.Signature.assign(sig->begin(), sig->end());
  return env.MarshalBinary();
}

inline base::Result<base::Bytes> envelope(const cx1::crypto::PrivateKey& sender, const cx1::crypto::Pub33& recipient,
                                          std::string_view payloadText) {
  return envelope(sender, recipient, payloadText, recipient);
}

// One entry of an inbox page as the relay sends it.
inline std::string inboxEntryJSON(std::int64_t seq, const base::Bytes& envelope) {
  return base::format(R"({"seq":%d,"msg_id_b64":"","received_at":1700000000,"received_sats":0,"envelope_b64":"%s"})",
                      seq, base::base64Encode(envelope));
}

}  // namespace mailfx
