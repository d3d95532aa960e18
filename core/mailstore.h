#pragma once
// The inbox entries of an account kept on disk between runs, exactly as the
// relay handed them over: still sealed, never decrypted content. A start then
// shows the mails of the last session at once (also without the relay) and asks
// the relay only for what came after. One SQLite file per account beside the
// local copy of the state document, mode 0600 in a 0700 directory.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/client.h"
#include "core/config.h"
#include "cx1/crypto.h"

struct sqlite3;

namespace core {

// One inbox entry as received, with the mail id it decoded to ("seq:N" for an
// entry that could not be decoded), so deleted mails can be dropped without
// decoding anything.
struct StoredEntry {
  InboxMessage msg;
  std::string msgID;
};

class MailStore {
 public:
  // Opens or creates the store at path for the account named by owner. A file
  // that is no store of ours, belongs to another account or is damaged is moved
  // aside (PATH.damaged-UNIXTIME, never deleted), logged, and a new store begun.
  static base::Result<std::unique_ptr<MailStore>> Open(const std::string& path, std::string_view owner);
  ~MailStore();
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  // Adds the entries (an entry of a known seq is replaced) and raises the stored
  // cursor to cursor, in one transaction.
  base::Status Put(const std::vector<StoredEntry>& entries, std::int64_t cursor);
  // Every entry in seq order.
  base::Result<std::vector<StoredEntry>> Load();
  // The highest inbox seq fetched so far (kept even when its entry was dropped).
  base::Result<std::int64_t> Cursor();
  // The relay's id (msg_id_b64) of the entry at the cursor: the relay's inbox
  // only grows, so a relay that holds another entry there is not the one this
  // store was filled from.
  base::Result<std::string> CursorID();
  // Drops the entries of these mail ids; the cursor stays.
  base::Status Drop(const std::vector<std::string>& msgIDs);
  // Drops every entry and sets the cursor back to 0.
  base::Status Reset();

  const std::string& path() const { return path_; }

 private:
  MailStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  std::mutex mu_;
  sqlite3* db_;
  std::string path_;
};

// LocalStatePath's directory and name, ending ".mail.sqlite" instead of ".state";
// empty when that is empty.
std::string MailStorePath(const Config& cfg, const cx1::crypto::PrivateKey& priv);
// The text a store records as its account: a digest of the public key, so a
// store copied from another account is recognised as foreign.
std::string MailStoreOwner(const cx1::crypto::PrivateKey& priv);

}  // namespace core
