#pragma once
// The relay's SQLite database: accounts with balances and postage, inboxes,
// state documents, bookings, and the records of which blobs exist and which
// drive blobs an account holds. One connection, guarded by one mutex; every
// statement is prepared with bound parameters. Admin commands open the same file
// while a server runs, so the database is in WAL mode with a busy timeout.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace relay {

using Digest = std::array<std::uint8_t, 32>;
using Pub33 = std::array<std::uint8_t, 33>;

struct Account {
  std::int64_t id = 0;
  std::string name;
  Pub33 pubkey{};
  std::int64_t balanceMsat = 0;
  std::int64_t postageSats = 0;
  std::int64_t driveQuotaBytes = 0;
};

struct InboxEntry {
  std::int64_t seq = 0;
  base::Bytes relayID;  // 16 random bytes, shown as msg_id_b64
  std::int64_t receivedAt = 0;
  std::int64_t receivedSats = 0;
  base::Bytes envelope;
};

struct Booking {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string art;
  std::int64_t msat = 0;
  std::string referenz;
};

struct StateDoc {
  std::int64_t version = 0;
  base::Bytes data;
};

// What a delivery came to; only Delivered changed anything.
enum class DeliverOutcome { Delivered, Duplicate, InsufficientBalance, RecipientBalanceFull };
struct Delivery {
  DeliverOutcome outcome = DeliverOutcome::Delivered;
  std::int64_t seq = 0;
  std::int64_t postageSats = 0;
};

struct DeliverRequest {
  std::int64_t senderID = 0;
  std::int64_t recipientID = 0;
  Digest msgID{};        // the envelope's own id: one delivery per recipient
  base::Bytes relayID;   // 16 random bytes
  base::Bytes envelope;  // as received
  std::int64_t now = 0;
};

enum class BlobOutcome { Stored, OverQuota };

struct DriveUsage {
  std::int64_t usedBytes = 0;
  std::int64_t quotaBytes = 0;
};

enum class PurchaseOutcome { Bought, InsufficientBalance };

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- accounts (admin) ----
  // The initial balance is booked as a top-up when it is not 0.
  base::Result<Account> AddAccount(const std::string& name, const Pub33& pubkey,
                                   std::int64_t balanceSats, std::int64_t postageSats,
                                   std::int64_t driveQuotaBytes, std::int64_t now);
  base::Result<Account> Topup(const std::string& name, std::int64_t sats, std::int64_t now);
  base::Result<std::vector<Account>> Accounts();
  base::Result<std::optional<Account>> FindAccount(const std::string& name);
  // The account a profile look-up or a send means: for the start of a public key
  // (IsKeyPrefix) the one account whose key starts with it, nothing when none or
  // several do; for anything else the account of that name. An account named
  // like a key prefix before such names were refused is still found by its name
  // when no key starts with it.
  base::Result<std::optional<Account>> FindProfile(const std::string& nameOrKeyPrefix);
  base::Result<std::optional<Account>> AccountByID(std::int64_t id);

  // ---- mail ----
  base::Result<std::vector<InboxEntry>> Inbox(std::int64_t accountID, std::int64_t after,
                                              std::int64_t limit);
  // The same entries one at a time, without collecting them: each is handed to
  // `each` (its byte views valid only during the call), which returns false to
  // stop. Runs under the store's lock.
  struct InboxRow {
    std::int64_t seq = 0;
    base::ByteView relayID;
    std::int64_t receivedAt = 0;
    std::int64_t receivedSats = 0;
    base::ByteView envelope;
  };
  base::Status InboxEach(std::int64_t accountID, std::int64_t after, std::int64_t limit,
                         const std::function<bool(const InboxRow&)>& each);
  // The sequence number the account's next delivery gets.
  base::Result<std::int64_t> NextSeq(std::int64_t accountID);
  // Charges the recipient's postage to the sender, credits it to the recipient,
  // books both sides and appends to the recipient's inbox, all or nothing.
  base::Result<Delivery> Deliver(const DeliverRequest& req);

  // ---- state document ----
  base::Result<StateDoc> State(std::int64_t accountID);
  // The new version, or nothing when expectVersion is not the current one.
  base::Result<std::optional<std::int64_t>> PutState(std::int64_t accountID,
                                                     std::int64_t expectVersion,
                                                     base::ByteView data);

  // ---- blobs ----
  // Records an upload. ensureFile writes the blob's file if it is missing; it runs
  // inside the transaction and under the store's lock, so a concurrent release
  // cannot remove the file between writing it and recording it. A drive upload
  // counts against the account's quota unless the account already holds it.
  base::Result<BlobOutcome> PutBlob(std::int64_t accountID, const Digest& sha, std::int64_t size,
                                    bool drive, std::int64_t now,
                                    const std::function<base::Status()>& ensureFile);
  base::Result<bool> HasBlob(const Digest& sha);
  // Drops the account's drive record. When no drive record is left and the blob was
  // never uploaded without a kind, removeFile runs (under the lock) and the blob is
  // forgotten. False when the account held no such drive blob.
  base::Result<bool> ReleaseDriveBlob(std::int64_t accountID, const Digest& sha,
                                      const std::function<void()>& removeFile);
  base::Result<DriveUsage> Drive(std::int64_t accountID);
  // Books the price with the kind "drive".
  base::Result<PurchaseOutcome> BuyDrive(std::int64_t accountID, std::int64_t priceSats,
                                         std::int64_t bytes, const std::string& referenz,
                                         std::int64_t now);

  // ---- statement ----
  base::Result<std::vector<Booking>> Statement(std::int64_t accountID);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace relay
