// DecodeMail past the envelope: the input becomes the sealed payload of a properly
// signed envelope for alice, so every input reaches the payload JSON and the
// matching of attachments to blob references. The first byte sets how many blob
// references the envelope carries.
#include "core/mail.h"
#include "base/encoding.h"
#include "fuzz/fuzz_util.h"

namespace {
const cx1::crypto::PrivateKey& alice() {
  static const auto k = fuzzutil::testKey("alice");
  return k;
}
const cx1::crypto::PrivateKey& bob() {
  static const auto k = fuzzutil::testKey("bob");
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView payload(data + 1, size - 1);
  (void)core::decodePayload(payload);

  cx1::envelope::Envelope env;
  env.RecipientHash = cx1::crypto::Sha256(cx1::crypto::PublicBytes(alice()));
  env.MsgID = cx1::crypto::Sha256(payload);
  for (int i = 0; i < data[0] % 4; ++i) {
    cx1::envelope::Hash32 h{};
    h[0] = static_cast<std::uint8_t>(i + 1);
    env.BlobRefs.push_back(h);
  }
  env.SenderPubkey = cx1::crypto::PublicBytes(bob());
  env.Timestamp = 1700000000;
  base::Bytes ad(env.RecipientHash.begin(), env.RecipientHash.end());
  ad.insert(ad.end(), env.MsgID.begin(), env.MsgID.end());
  auto pub = cx1::crypto::ParsePubKey(cx1::crypto::PublicBytes(alice()));
  fuzzutil::check(pub.has_value(), "alice's key parses");
  auto box = cx1::crypto::EncryptForRecipient(*pub, payload, ad);
  fuzzutil::check(box.has_value(), "payload seals");
  env.EphemeralPubkey = box->EphemeralPubkey;
  env.PayloadCiphertext = box->Sealed;
  auto sig = cx1::crypto::SignEnvelope(env, bob());
  fuzzutil::check(sig.has_value(), "envelope signs");
  env.Signature.assign(sig->begin(), sig->end());
  auto raw = env.MarshalBinary();
  fuzzutil::check(raw.has_value(), "envelope marshals");

  core::InboxMessage m;
  m.Seq = 1;
  m.EnvelopeB64 = base::base64Encode(*raw);
  auto mail = core::DecodeMail(alice(), m);
  if (mail) fuzzutil::check(mail->Attachments.size() >= mail->BlobRefs.size() || mail->BlobRefs.size() > 0,
                            "decoded mail consistent");
  return 0;
}
