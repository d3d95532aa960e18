#pragma once
// Turning a relay inbox entry into a decoded mail: envelope, sender signature,
// payload decryption and the payload JSON that the composer writes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "core/client.h"
#include "cx1/crypto.h"

namespace core {

// An envelope whose signature does not verify against its own sender key.
inline constexpr base::Kind ErrBadSignature{"signature: sender signature does not verify"};

// One attachment as the payload lists it. SHA256 names the attachment's blob, or
// its chunk manifest when Chunked.
struct Attachment {
  std::string SHA256;
  std::string Name;
  std::int64_t Size = 0;
  bool Chunked = false;
  std::int64_t Chunks = 0;
  bool operator==(const Attachment&) const = default;
};

// The plaintext inside an envelope's sealed payload.
struct payload {
  std::string Subject;
  std::string Body;
  std::map<std::string, std::string> Headers;
  std::vector<Attachment> Attachments;
};

struct Mail {
  std::int64_t Seq = 0;
  std::string MsgID;  // 64 lowercase hex digits; the mail's identity in the client
  std::string Subject;
  std::string Body;
  std::map<std::string, std::string> Headers;
  std::vector<Attachment> Attachments;
  std::vector<std::string> BlobRefs;  // 64 lowercase hex digits each, envelope order
  std::int64_t ReceivedAt = 0;
  std::int64_t ReceivedSats = 0;
  std::string SenderPub;    // 66 lowercase hex digits
  std::string SenderShort;  // first 12 characters of SenderPub
  bool Signup = false;
  // Set for an inbox entry that could not be decoded: the reason. Such a record
  // keeps only Seq, ReceivedAt and ReceivedSats; its MsgID is UnreadableID(Seq),
  // which no real mail id (64 hex digits) can equal.
  std::string DecodeError;
  bool unreadable() const { return !DecodeError.empty(); }
};

// The list key of an undecodable inbox entry: "seq:" and its sequence number.
std::string UnreadableID(std::int64_t seq);
// The record of an inbox entry that could not be decoded.
Mail UnreadableMail(const InboxMessage& m, std::string reason);

// The payload JSON: keys "attachments", "body", "headers", "subject" in that
// order; an attachment's "chunked" and "chunks" only when set.
base::Result<std::string> encodePayload(const payload& p);
// Reads the payload JSON; a missing key leaves its field empty.
base::Result<payload> decodePayload(base::ByteView json);

// The first 12 characters of a sender key in hex.
std::string senderShort(std::string_view senderPubHex);

// Decodes, verifies and decrypts one inbox entry for the holder of key. Pure:
// no network, no shared state, nothing logged.
base::Result<Mail> DecodeMail(const cx1::crypto::PrivateKey& key, const InboxMessage& m);

}  // namespace core
