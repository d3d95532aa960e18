#pragma once
// Inputs the benchmarks share: signed, encrypted inbox entries built the way the
// composer builds them, and large state documents.
#include <chrono>
#include <cstdio>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/client.h"
#include "core/mail.h"
#include "core/statedoc.h"
#include "cx1/crypto.h"
#include "cx1/envelope.h"

namespace benchfx {

// The envelope of a plain mail from sender to recipient, ready for the relay.
inline base::Bytes envelope(const cx1::crypto::PrivateKey& sender, const cx1::crypto::PrivateKey& recipient,
                            const std::string& subject, const std::string& body) {
  const auto recipientPub = cx1::crypto::PublicBytes(recipient);
  cx1::envelope::Envelope env;
  base::randomBytes(env.MsgID.data(), env.MsgID.size());
  env.RecipientHash = cx1::crypto::Sha256(recipientPub);
  base::Bytes ad(env.RecipientHash.begin(), env.RecipientHash.end());
  ad.insert(ad.end(), env.MsgID.begin(), env.MsgID.end());
  core::payload p;
  p.Subject = subject;
  p.Body = body;
  p.Headers["Content-Type"] = "text/plain; charset=utf-8";
  auto text = core::encodePayload(p);
  auto box = cx1::crypto::EncryptForRecipient(cx1::crypto::PublicKey{recipientPub}, base::asBytes(*text), ad);
  env.SenderPubkey = cx1::crypto::PublicBytes(sender);
  env.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  env.PayloadCiphertext = std::move(box->Sealed);
  env.EphemeralPubkey = box->EphemeralPubkey;
  auto sig = cx1::crypto::SignEnvelope(env, sender);
  env.Signature.assign(sig->begin(), sig->end());
  return *env.MarshalBinary();
}

// A typical short mail: a subject and about 1.5 kB of text.
inline std::string mailBody(int i) {
  std::string b = "Hallo,\n\nhier ist Nachricht Nummer " + std::to_string(i) + ".\n";
  while (b.size() < 1500) b += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ";
  return b;
}

inline core::InboxMessage inboxEntry(const cx1::crypto::PrivateKey& sender, const cx1::crypto::PrivateKey& recipient,
                                     int seq) {
  core::InboxMessage m;
  m.Seq = seq;
  m.ReceivedAt = 1700000000 + seq;
  m.ReceivedSats = 10;
  m.EnvelopeB64 = base::base64Encode(envelope(sender, recipient, "Mail " + std::to_string(seq), mailBody(seq)));
  return m;
}

// n contacts and n drive entries; seeds 1 and 2 share the IDs with
// different timestamps and fields, so a merge has real work on every record.
inline core::StateDoc bigDoc(int seed, int n = 10000) {
  core::StateDoc d = core::EmptyDoc();
  for (int i = 0; i < n; i++) {
    char idBuf[24];
    std::snprintf(idBuf, sizeof idBuf, "%016llx", static_cast<unsigned long long>(i) * 2654435761ull);
    const std::string id = idBuf;
    core::Contact c;
    c.ID = id;
    c.Ts = 1000 + i + (i % 2 == seed % 2 ? 5 : 0);
    c.Name = "Kontakt " + std::to_string(i) + " v" + std::to_string(seed);
    c.Email = "k" + std::to_string(i) + "@example.org";
    c.Note = "Notiz zu Kontakt " + std::to_string(i);
    d.Contacts[id] = c;
    core::DriveEntry f;
    f.ID = id;
    f.Ts = 2000 + i + (i % 3 == seed ? 7 : 0);
    f.Name = "datei-" + std::to_string(i) + ".pdf";
    f.Kind = "f";
    f.Size = 1000 + i;
    f.SizePlain = 900 + i;
    f.Mime = "application/pdf";
    f.Msha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(id)));
    d.Files[id] = f;
  }
  return d;
}

// n mails from sender into the inbox of `to`, built here and posted on two
// connections; the relay checks and stores each one as it would from any client.
// The last one is called "Seed 2 bench", so the demo mode opens it.
inline void seedInbox(const std::string& url, const std::string& senderName, const cx1::crypto::PrivateKey& sender,
                      const std::string& to, const cx1::crypto::PrivateKey& recipient, int n) {
  std::vector<base::Bytes> envs(n);
  for (int i = 0; i < n; i++) {
    std::string subject = i == n - 1 ? "Seed 2 bench" : "Mail " + std::to_string(i + 1);
    envs[i] = envelope(sender, recipient, subject, mailBody(i));
  }
  core::Config cfg;
  cfg.Relay = url;
  cfg.Name = senderName;
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; w++)
    workers.emplace_back([&, w] {
      core::Client c(cfg, sender);
      // SendRaw does not log in by itself.
      if (!c.Auth(base::Context::background())) {
        failed += n / 2;
        return;
      }
      for (int i = w; i < n; i += 2)
        if (!c.SendRaw(base::Context::background(), to, envs[i])) failed++;
    });
  for (auto& t : workers) t.join();
  if (failed) throw std::runtime_error("seeding failed for " + std::to_string(failed.load()) + " mails");
}

}  // namespace benchfx
