#pragma once
// The relay client: one home relay, a bearer token obtained lazily by a signed
// login, and one method per relay endpoint. Shared by the main thread and the
// background tasks; only the token changes after construction.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "core/config.h"
#include "cx1/crypto.h"

namespace core {

struct InboxMessage {
  std::int64_t Seq = 0;
  std::string MsgIDB64;
  std::int64_t ReceivedAt = 0;
  std::int64_t ReceivedSats = 0;
  std::string EnvelopeB64;
  // Set when the relay's entry itself could not be read (a field of the wrong
  // type, or an entry too large for one answer): why. Seq is still the entry's.
  std::string Bad;
};

struct InboxPage {
  std::vector<InboxMessage> Messages;
  std::int64_t NextSeq = 0;
};

// An inbox answer that could not be read as a whole (not JSON, cut at the read
// limit, no "messages" list, an entry without a readable "seq"). Asking again for
// fewer entries may get past it.
inline constexpr base::Kind ErrInboxPage{"inbox: page not readable"};

// 12 to 66 hexadecimal digits: the start of a public key, as a reply addresses
// its sender. Profile look-ups by such a text must yield a key that starts with it.
bool IsKeyPrefix(std::string_view s);

struct ProfileResult {
  std::string Pubkey;
  std::int64_t PostageSats = 0;
};

struct DriveTier {
  std::int64_t GB = 0;
  std::int64_t Sats = 0;
};

struct DriveUsage {
  bool Enabled = false;
  std::int64_t UsedBytes = 0;
  std::int64_t QuotaBytes = 0;
  std::vector<DriveTier> Tiers;
};

struct StatementRow {
  std::int64_t ID = 0;
  std::int64_t Ts = 0;
  std::string Zeit;
  std::string Art;
  std::string Waehrung;
  std::int64_t Msat = 0;
  std::int64_t Sat = 0;
  std::string Ref;
  std::optional<double> Eur;
};
// The kind of a booking as statements show it ("fee" is " Porto", a drive tier
// purchase "drive" is "💾 Speicher"); unknown kinds as they are.
std::string artLabel(std::string_view art);

// Carried by a relay answer with status 409 (a stale expected version). The
// error's text still reads "PUT /v1/state: 409 …"; callers test the kind, since
// "409" also turns up in port numbers, URLs and answer bodies.
inline constexpr base::Kind ErrVersionConflict{"relay: version conflict"};
inline bool isVersionConflict(const base::Error& e) { return e.is(ErrVersionConflict); }

// A fetched blob whose bytes do not hash to the identifier asked for.
inline constexpr base::Kind ErrBlobDigest{"blob: content does not match its digest"};

struct StateResult {
  std::int64_t Version = 0;
  base::Bytes State;  // the sealed state; empty when the relay holds none
};

struct SendResult {
  std::string MsgID;
  std::string Status;
};

// "socks5h://host:port" for a Tor setting, nothing for an empty one.
base::Result<std::optional<std::string>> ParseTorSocks(std::string_view setting);

// An excerpt of a relay's answer for an error text: the bytes as text when at
// most n long, else their first n bytes and "…"; a trailing line break dropped
// and control characters escaped (base::escapeControls).
std::string truncate(base::ByteView b, std::size_t n);

// A response body longer than the request's read limit (64 MiB, 1 MiB for the
// login and uploads): the request fails rather than return a cut body.
inline constexpr base::Kind ErrBodyTooLarge{"response body too large"};
// No connection to the relay came about (refused, no route, name not resolved,
// no answer in time); the text stays libcurl's.
inline constexpr base::Kind ErrUnreachable{"relay unreachable"};

class Client {
 public:
  // The configuration's relay and account; never fails. An invalid Tor setting
  // makes every request fail with "tor_socks %q ungültig: %w".
  Client(const Config& cfg, const cx1::crypto::PrivateKey& key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string Base;
  const std::string Account;

  base::Status Auth(const base::Context& ctx);
  std::string getToken() const;

  // The request wrapper: bearer token, one login and retry on 401, the body of a
  // 2xx answer (at most 64 MiB), "%s %s: %d %s" for any other status. An answer
  // over 64 MiB fails, unless cut is given: then it comes back as its first
  // bytes with *cut set (the inbox steps past an entry it can never read).
  base::Result<base::Bytes> do_(const base::Context& ctx, std::string_view method, std::string_view path,
                                std::optional<base::ByteView> body = std::nullopt, bool* cut = nullptr);

  base::Result<InboxPage> Inbox(const base::Context& ctx, std::int64_t after, std::int64_t limit);
  base::Result<StateResult> State(const base::Context& ctx);
  base::Result<std::int64_t> Balance(const base::Context& ctx);
  base::Result<ProfileResult> Profile(const base::Context& ctx, std::string_view name);
  base::Result<std::int64_t> PushState(const base::Context& ctx, std::int64_t expectVersion,
                                       std::string_view stateB64);
  base::Result<SendResult> SendRaw(const base::Context& ctx, std::string_view to, base::ByteView envelope);
  base::Result<core::DriveUsage> DriveUsage(const base::Context& ctx);
  base::Status BuyTier(const base::Context& ctx, int tier);
  base::Status DeleteDriveBlob(const base::Context& ctx, std::string_view sha);
  base::Result<std::vector<StatementRow>> Statement(const base::Context& ctx);
  base::Result<base::Bytes> CsvStatement(const base::Context& ctx);

  base::Result<std::string> UploadBlob(const base::Context& ctx, base::ByteView data);
  base::Result<std::string> UploadBlobKind(const base::Context& ctx, base::ByteView data, std::string_view kind);
  base::Result<base::Bytes> Blob(const base::Context& ctx, std::string_view sha);

 private:
  struct Transport;
  base::Result<std::string> uploadBlobPath(const base::Context& ctx, base::ByteView data, std::string_view path);

  cx1::crypto::PrivateKey priv_;
  std::unique_ptr<Transport> hc_;
  mutable std::mutex tokenMu_;
  std::string token_;
};

std::shared_ptr<Client> NewClient(const Config& cfg, const cx1::crypto::PrivateKey& key);

}  // namespace core
