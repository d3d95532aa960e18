#pragma once
// Composing and sending: what the user wrote becomes one signed envelope for the
// recipient, its attachments uploaded as blobs beforehand.
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "core/client.h"
#include "core/mail.h"
#include "cx1/crypto.h"

namespace core {

// An envelope holds at most this many blob references, one per attachment.
inline constexpr std::size_t MaxBlobRefs = 255;
// The sealed payload travels in one envelope record of at most 65,535 bytes, of
// which the nonce and the tag take 40: this is what subject, body and the list of
// attachments may take together as payload JSON.
inline constexpr std::size_t MaxPayloadBytes = 65535 - 40;

struct ComposeAttachment {
  std::string Name;  // the file's base name
  base::Bytes Bytes;  // the whole content
};

struct ComposeOpts {
  std::string To;  // recipient's name on the relay, as typed
  std::string Subject;
  std::string Body;
  std::vector<ComposeAttachment> Attachments;
  // Attachments of a mail being forwarded: sent by the blob references they
  // already have, nothing uploaded again. Each must still be on the relay.
  std::vector<Attachment> Forwarded;
  bool Signup = false;
  // Told about each attachment blob before it goes up ("„name“: Scheibe 2/3…"); optional.
  std::function<void(const std::string&)> OnProgress;
};

// The result is the relay's SendResult (client.h), except that an empty message
// id is replaced by the envelope's own in hex. Every relay call is bounded by
// ctx. Blobs uploaded before a later failure stay on the relay.
base::Result<SendResult> ComposeAndSend(const base::Context& ctx, Client& client,
                                        const cx1::crypto::PrivateKey& key, const ComposeOpts& opts);

}  // namespace core
