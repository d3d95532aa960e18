/*
 * Keeps the relay's accounts, inboxes, ledger bookings and blob records in one SQLite database.
 * Store::Open tightens the file modes, opens a serialized connection in WAL mode and applies the
 * schema. The query methods take mu_ and work through the local Stmt wrapper. Multi-step writes
 * run inside a Tx, so a balance change and its bookings commit or roll back together. Money moves
 * in msat: credit bounds increases, book records each movement for the statement, and setBalance
 * writes the absolute result. Blob methods take callbacks for file creation and removal, and order
 * them around the transaction.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/encoding.h"
#include "relay/pricing.h"
#include "relay/validate.h"

namespace relay {
namespace {

// IF NOT EXISTS makes it harmless to apply this on every Open. The inbox's UNIQUE(account_id,
// msg_id) lets a message id land once per recipient. AUTOINCREMENT keeps booking ids from being
// reused, so ordering by id follows insertion. drive_blobs records which accounts hold a blob;
// blobs.plain marks blobs uploaded outside the drive.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  pubkey BLOB NOT NULL,
  balance_msat INTEGER NOT NULL DEFAULT 0,
  postage_sats INTEGER NOT NULL,
  drive_quota INTEGER NOT NULL,
  state_version INTEGER NOT NULL DEFAULT 0,
  state BLOB NOT NULL DEFAULT x'',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS inbox(
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  seq INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  relay_id BLOB NOT NULL,
  received_at INTEGER NOT NULL,
  received_sats INTEGER NOT NULL,
  envelope BLOB NOT NULL,
  PRIMARY KEY(account_id, seq),
  UNIQUE(account_id, msg_id)
);
CREATE TABLE IF NOT EXISTS bookings(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  ts INTEGER NOT NULL,
  art TEXT NOT NULL,
  msat INTEGER NOT NULL,
  referenz TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS bookings_by_account ON bookings(account_id, id);
CREATE TABLE IF NOT EXISTS blobs(
  sha BLOB PRIMARY KEY,
  size INTEGER NOT NULL,
  plain INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS drive_blobs(
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  sha BLOB NOT NULL REFERENCES blobs(sha),
  size INTEGER NOT NULL,
  PRIMARY KEY(account_id, sha)
);
CREATE INDEX IF NOT EXISTS drive_blobs_by_sha ON drive_blobs(sha);
)sql";

// Reads the connection's latest error text, so it must be called before another statement on db
// replaces it.
base::Error dbError(sqlite3* db, std::string_view what) {
  return base::errorf("db %s: %s", what, sqlite3_errmsg(db));
}

// One prepared statement. Binding errors are kept and reported by step().
class Stmt {
 public:
  // A failed prepare leaves rc_ non-OK, and every later bind is skipped until step reports it.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  // sqlite3_finalize accepts a null statement, so a Stmt whose prepare failed still destructs
  // cleanly.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds run only while everything before them succeeded, so rc_ keeps the first failure.
  // Returning *this lets binds be chained.
  Stmt& bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, base::ByteView v) {
    if (rc_ != SQLITE_OK) return *this;
    // An empty span may have no data pointer, which SQLite would store as NULL.
    if (v.empty()) rc_ = sqlite3_bind_zeroblob(st_, i, 0);
    else rc_ = sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }

  // True while there is a row to read.
  base::Result<bool> step() {
    if (rc_ != SQLITE_OK) return base::fail(dbError(db_, "prepare"));
    int r = sqlite3_step(st_);
    // On a row the statement stays positioned there: callers read columns, then call step again
    // for the next row.
    if (r == SQLITE_ROW) return true;
    if (r == SQLITE_DONE) return false;
    return base::fail(dbError(db_, "step"));
  }
  // For statements run once; a SELECT that yields a row also counts as success here.
  base::Status run() {
    auto r = step();
    if (!r) return base::fail(r.error());
    return {};
  }

  std::int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    // A SQL NULL yields a null pointer and reads as an empty string.
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  }
  // Valid until the next step; no copy.
  base::ByteView blobView(int col) const {
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty view.
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? base::ByteView(p, static_cast<std::size_t>(n)) : base::ByteView();
  }
  base::Bytes blob(int col) const {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? base::Bytes(p, p + n) : base::Bytes();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// sqlite3_exec runs every statement in the text, which is how the multi-statement schema is
// applied. The message it allocates must be released with sqlite3_free; when it gives none, the
// connection's error text is used.
base::Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return base::failf("db: %s", text);
  }
  return {};
}

// A write transaction, rolled back unless committed. IMMEDIATE takes the write lock
// at once, so an admin command writing at the same time makes us wait (busy
// timeout) instead of failing half-way.
class Tx {
 public:
  // Callers return early on any failure; this destructor then rolls back whatever they had already
  // written.
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    // A destructor cannot report a failed ROLLBACK, so its result is dropped.
    if (active_) (void)exec(db_, "ROLLBACK");
  }
  base::Status begin() {
    auto s = exec(db_, "BEGIN IMMEDIATE");
    if (s) active_ = true;
    return s;
  }
  base::Status commit() {
    // If COMMIT fails, active_ stays set and the destructor rolls back.
    auto s = exec(db_, "COMMIT");
    if (s) active_ = false;
    return s;
  }

 private:
  sqlite3* db_;
  bool active_ = false;
};

// The column order must match the SELECT lists used throughout: id, name, pubkey, balance_msat,
// postage_sats, drive_quota.
Account readAccount(const Stmt& st) {
  Account a;
  a.id = st.i64(0);
  a.name = st.text(1);
  base::Bytes pk = st.blob(2);
  // A stored key of any other length is not copied, and a.pubkey is left as Account leaves it.
  if (pk.size() == a.pubkey.size()) std::copy(pk.begin(), pk.end(), a.pubkey.begin());
  a.balanceMsat = st.i64(3);
  a.postageSats = st.i64(4);
  a.driveQuotaBytes = st.i64(5);
  return a;
}

// bindArgs fills the parameters between prepare and step. No row gives an empty optional, not an
// error, and only the first row is read.
base::Result<std::optional<Account>> queryAccount(sqlite3* db, const char* sql,
                                                  const std::function<void(Stmt&)>& bindArgs) {
  Stmt st(db, sql);
  bindArgs(st);
  auto row = st.step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<Account>();
  return std::optional<Account>(readAccount(st));
}

// Unlike queryAccount, a missing row is an error. It suits aggregates, which always return a row,
// and look-ups of accounts that must exist.
base::Result<std::int64_t> scalar(sqlite3* db, const char* sql,
                                  const std::function<void(Stmt&)>& bindArgs) {
  Stmt st(db, sql);
  bindArgs(st);
  auto row = st.step();
  if (!row) return base::fail(row.error());
  if (!*row) return base::failf("db: no row for %q", sql);
  return st.i64(0);
}

// Adds to a balance, refusing to leave the range every balance must stay in.
base::Result<std::int64_t> credit(std::int64_t balance, std::int64_t msat) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(balance, msat, &out) || out > pricing::kMaxMsat)
    return base::failf("balance would exceed %d msat", pricing::kMaxMsat);
  return out;
}

// Writes one ledger row and leaves the balance alone; callers pair it with setBalance in the same
// transaction. The sign of msat gives the direction: Deliver books -cost for the sender and +cost
// for the recipient.
base::Status book(sqlite3* db, std::int64_t accountID, std::int64_t ts, std::string_view art,
                  std::int64_t msat, std::string_view referenz) {
  Stmt st(db, "INSERT INTO bookings(account_id, ts, art, msat, referenz) VALUES(?, ?, ?, ?, ?)");
  st.bind(1, accountID).bind(2, ts).bind(3, art).bind(4, msat).bind(5, referenz);
  return st.run();
}

// Writes an absolute value, so callers read, compute and write it under one transaction and mu_.
base::Status setBalance(sqlite3* db, std::int64_t accountID, std::int64_t msat) {
  Stmt st(db, "UPDATE accounts SET balance_msat = ? WHERE id = ?");
  st.bind(1, msat).bind(2, accountID);
  return st.run();
}

base::Result<std::int64_t> balanceOf(sqlite3* db, std::int64_t accountID) {
  return scalar(db, "SELECT balance_msat FROM accounts WHERE id = ?",
                [&](Stmt& s) { s.bind(1, accountID); });
}

// The database holds envelopes, state documents and who mailed whom: owner only.
// SQLite gives its -wal and -shm files the mode of the database file; those
// left by an older run are tightened as well.
base::Status ownerOnly(const std::string& path) {
  // O_CREAT creates the file with mode 0600 before SQLite first opens it. fchmod is still needed,
  // because an existing file keeps its old mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", path, errno));
  // errno is captured before close can overwrite it.
  int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  if (e != 0) return base::fail(base::errnoError("chmod", path, e));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = path + suffix;
    // ENOENT is accepted: a side file exists only while SQLite uses it.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT)
      return base::fail(base::errnoError("chmod", side, errno));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // ":memory:" and the empty path name no file on disk, so there is nothing to chmod.
  if (path != ":memory:" && !path.empty()) {
    if (auto s = ownerOnly(path); !s) return base::failf("open database %s: %w", path, s.error());
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The open can fail without producing a handle, hence the fallback to sqlite3_errstr;
    // sqlite3_close also accepts a null handle.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::failf("open database %s: %s", path, msg);
  }
  // Wrapped at once, so every failure return below closes the handle through ~Store.
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to 10000 ms for another connection's lock before a statement fails busy; BEGIN
  // IMMEDIATE in Tx relies on this.
  sqlite3_busy_timeout(db, 10000);
  // foreign_keys holds per connection, so it is set on every open.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA foreign_keys=ON"}) {
    if (auto s = exec(db, sql); !s) return base::failf("open database %s: %w", path, s.error());
  }
  // Applying the schema in one transaction leaves no half-created set of tables if a statement
  // fails.
  Tx tx(db);
  if (auto s = tx.begin(); !s) return base::failf("open database %s: %w", path, s.error());
  if (auto s = exec(db, kSchema); !s) return base::failf("open database %s: %w", path, s.error());
  if (auto s = tx.commit(); !s) return base::failf("open database %s: %w", path, s.error());
  return store;
}

Store::~Store() { sqlite3_close(db_); }

base::Result<Account> Store::AddAccount(const std::string& name, const Pub33& pubkey,
                                        std::int64_t balanceSats, std::int64_t postageSats,
                                        std::int64_t driveQuotaBytes, std::int64_t now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.begin(); !s) return base::fail(s.error());
  // The name is checked inside the write transaction, so no other writer can insert the same name
  // between check and insert. This also gives a readable error before the UNIQUE constraint would
  // fire.
  auto existing = queryAccount(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                                    "FROM accounts WHERE name = ?",
                               [&](Stmt& s) { s.bind(1, name); });
  if (!existing) return base::fail(existing.error());
  if (*existing) return base::failf("account %q already exists", name);
  // Profile look-ups take such a text as the start of a key: an account of that
  // name would be taken for (and receive the replies meant for) someone else.
  if (IsKeyPrefix(name))
    return base::failf("account name %q looks like the start of a public key (12 or more hex digits)", name);

  Stmt ins(db_, "INSERT INTO accounts(name, pubkey, balance_msat, postage_sats, drive_quota, created_at) "
                "VALUES(?, ?, ?, ?, ?, ?)");
  ins.bind(1, name).bind(2, base::ByteView(pubkey)).bind(3, balanceSats * pricing::kMsatPerSat)
      .bind(4, postageSats).bind(5, driveQuotaBytes).bind(6, now);
  if (auto s = ins.run(); !s) return base::fail(s.error());
  // The last rowid is per connection; holding mu_ keeps other threads from inserting in between.
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  // A starting balance is booked so that the statement's bookings sum to the stored balance; an
  // account created with 0 sats gets no booking.
  if (balanceSats != 0) {
    if (auto s = book(db_, id, now, "topup", balanceSats * pricing::kMsatPerSat, "Startguthaben"); !s)
      return base::fail(s.error());
  }
  if (auto s = tx.commit(); !s) return base::fail(s.error());
  return Account{id, name, pubkey, balanceSats * pricing::kMsatPerSat, postageSats, driveQuotaBytes};
}

// Returns the account with its new balance. A credit past the cap fails before anything is
// written, and the transaction rolls back.
base::Result<Account> Store::Topup(const std::string& name, std::int64_t sats, std::int64_t now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.begin(); !s) return base::fail(s.error());
  auto acc = queryAccount(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                               "FROM accounts WHERE name = ?",
                          [&](Stmt& s) { s.bind(1, name); });
  if (!acc) return base::fail(acc.error());
  if (!*acc) return base::failf("unknown account %q", name);
  Account a = **acc;
  auto next = credit(a.balanceMsat, sats * pricing::kMsatPerSat);
  if (!next) return base::failf("topup %s: %w", name, next.error());
  if (auto s = setBalance(db_, a.id, *next); !s) return base::fail(s.error());
  if (auto s = book(db_, a.id, now, "topup", sats * pricing::kMsatPerSat, "admin"); !s)
    return base::fail(s.error());
  if (auto s = tx.commit(); !s) return base::fail(s.error());
  a.balanceMsat = *next;
  return a;
}

base::Result<std::vector<Account>> Store::Accounts() {
  std::lock_guard lock(mu_);
  // Ordered by name, so the listing is stable between calls.
  Stmt st(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota FROM accounts ORDER BY name");
  std::vector<Account> out;
  for (;;) {
    auto row = st.step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    out.push_back(readAccount(st));
  }
  return out;
}

base::Result<std::optional<Account>> Store::FindAccount(const std::string& name) {
  std::lock_guard lock(mu_);
  return queryAccount(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                           "FROM accounts WHERE name = ?",
                      [&](Stmt& s) { s.bind(1, name); });
}

// Text that looks like a key prefix is first matched against the lower-case hex of every stored
// key. Exactly one match wins. Two or more give an empty result instead of a guess. None falls
// through to a name look-up.
base::Result<std::optional<Account>> Store::FindProfile(const std::string& text) {
  if (IsKeyPrefix(text)) {
    // This lock ends with the if block, before FindAccount takes mu_ again.
    std::lock_guard lock(mu_);
    // Hex digits hold no LIKE wildcards; two rows are enough to see ambiguity.
    Stmt st(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                 "FROM accounts WHERE lower(hex(pubkey)) LIKE ? LIMIT 2");
    st.bind(1, text + "%");
    std::vector<Account> found;
    for (;;) {
      auto row = st.step();
      if (!row) return base::fail(row.error());
      if (!*row) break;
      found.push_back(readAccount(st));
    }
    // For example, a prefix shared by two keys fills found with two rows, and the ambiguity yields
    // no account.
    if (found.size() == 1) return std::optional<Account>(found[0]);
    if (found.size() > 1) return std::optional<Account>();
  }
  return FindAccount(text);
}

base::Result<std::optional<Account>> Store::AccountByID(std::int64_t id) {
  std::lock_guard lock(mu_);
  return queryAccount(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                           "FROM accounts WHERE id = ?",
                      [&](Stmt& s) { s.bind(1, id); });
}

// Paging by seq: after is the last seq the caller has, and at most limit entries follow in
// ascending order. With after 5 and limit 2, seqs 6 and 7 are returned if present. Blobs are
// copied, so entries outlive the statement.
base::Result<std::vector<InboxEntry>> Store::Inbox(std::int64_t accountID, std::int64_t after,
                                                   std::int64_t limit) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT seq, relay_id, received_at, received_sats, envelope FROM inbox "
               "WHERE account_id = ? AND seq > ? ORDER BY seq LIMIT ?");
  st.bind(1, accountID).bind(2, after).bind(3, limit);
  std::vector<InboxEntry> out;
  for (;;) {
    auto row = st.step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    out.push_back(InboxEntry{st.i64(0), st.blob(1), st.i64(2), st.i64(3), st.blob(4)});
  }
  return out;
}

// Same query as Inbox but without copies: each gets views valid only during its call, and
// returning false stops early. mu_ is held for every callback, so a callback that called another
// Store method would try to take mu_ again.
base::Status Store::InboxEach(std::int64_t accountID, std::int64_t after, std::int64_t limit,
                              const std::function<bool(const InboxRow&)>& each) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT seq, relay_id, received_at, received_sats, envelope FROM inbox "
               "WHERE account_id = ? AND seq > ? ORDER BY seq LIMIT ?");
  st.bind(1, accountID).bind(2, after).bind(3, limit);
  for (;;) {
    auto row = st.step();
    if (!row) return base::fail(row.error());
    if (!*row) return {};
    if (!each(InboxRow{st.i64(0), st.blobView(1), st.i64(2), st.i64(3), st.blobView(4)})) return {};
  }
}

// One past the highest seq, or 1 for an empty inbox. It runs outside a transaction, so a later
// Deliver may take this number first; Deliver computes its own.
base::Result<std::int64_t> Store::NextSeq(std::int64_t accountID) {
  std::lock_guard lock(mu_);
  return scalar(db_, "SELECT COALESCE(MAX(seq), 0) + 1 FROM inbox WHERE account_id = ?",
                [&](Stmt& s) { s.bind(1, accountID); });
}

// Delivers one message under a write transaction. A repeat msg_id is reported as Duplicate before
// any charge. The recipient's postage, in msat, moves from sender to recipient with a booking on
// each side. The envelope is then stored at the recipient's next seq. Outcomes that refuse the
// message return before anything is committed.
base::Result<Delivery> Store::Deliver(const DeliverRequest& req) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.begin(); !s) return base::fail(s.error());

  {
    Stmt dup(db_, "SELECT 1 FROM inbox WHERE account_id = ? AND msg_id = ?");
    dup.bind(1, req.recipientID).bind(2, base::ByteView(req.msgID));
    auto row = dup.step();
    if (!row) return base::fail(row.error());
    if (*row) return Delivery{DeliverOutcome::Duplicate, 0, 0};
  }

  auto sender = queryAccount(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                                  "FROM accounts WHERE id = ?",
                             [&](Stmt& s) { s.bind(1, req.senderID); });
  if (!sender) return base::fail(sender.error());
  auto recipient = queryAccount(db_, "SELECT id, name, pubkey, balance_msat, postage_sats, drive_quota "
                                     "FROM accounts WHERE id = ?",
                                [&](Stmt& s) { s.bind(1, req.recipientID); });
  if (!recipient) return base::fail(recipient.error());
  // Both accounts are read inside the transaction, so the balances used below cannot change before
  // commit.
  if (!*sender || !*recipient) return base::failf("deliver: account vanished");

  const std::int64_t postage = (*recipient)->postageSats;
  const std::int64_t cost = postage * pricing::kMsatPerSat;
  // The postage is returned with the refusal so the caller can report the amount needed.
  if ((*sender)->balanceMsat < cost) return Delivery{DeliverOutcome::InsufficientBalance, 0, postage};

  // Zero postage skips all balance writes and bookings; the message is stored for free.
  if (cost > 0) {
    if (auto s = setBalance(db_, req.senderID, (*sender)->balanceMsat - cost); !s) return base::fail(s.error());
    // Read again: sender and recipient may be the same account.
    auto bal = balanceOf(db_, req.recipientID);
    if (!bal) return base::fail(bal.error());
    // A recipient at the balance cap cannot take the postage: refused, and the
    // transaction (the sender's charge included) is rolled back.
    auto next = credit(*bal, cost);
    if (!next) return Delivery{DeliverOutcome::RecipientBalanceFull, 0, postage};
    if (auto s = setBalance(db_, req.recipientID, *next); !s) return base::fail(s.error());

    std::string id = base::hexEncode(req.msgID);
    if (auto s = book(db_, req.senderID, req.now, "fee", -cost,
                      "an " + (*recipient)->name + ", Nachricht " + id);
        !s)
      return base::fail(s.error());
    if (auto s = book(db_, req.recipientID, req.now, "fee", cost,
                      "von " + (*sender)->name + ", Nachricht " + id);
        !s)
      return base::fail(s.error());
  }

  // Taken inside the transaction, so two deliveries to one recipient cannot pick the same seq.
  auto seq = scalar(db_, "SELECT COALESCE(MAX(seq), 0) + 1 FROM inbox WHERE account_id = ?",
                    [&](Stmt& s) { s.bind(1, req.recipientID); });
  if (!seq) return base::fail(seq.error());
  Stmt ins(db_, "INSERT INTO inbox(account_id, seq, msg_id, relay_id, received_at, received_sats, envelope) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, req.recipientID).bind(2, *seq).bind(3, base::ByteView(req.msgID))
      .bind(4, base::ByteView(req.relayID)).bind(5, req.now).bind(6, postage)
      .bind(7, base::ByteView(req.envelope));
  if (auto s = ins.run(); !s) return base::fail(s.error());
  if (auto s = tx.commit(); !s) return base::fail(s.error());
  return Delivery{DeliverOutcome::Delivered, *seq, postage};
}

// Returns the version together with the document. An unknown account is an error here, not an
// empty result.
base::Result<StateDoc> Store::State(std::int64_t accountID) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT state_version, state FROM accounts WHERE id = ?");
  st.bind(1, accountID);
  auto row = st.step();
  if (!row) return base::fail(row.error());
  if (!*row) return base::failf("state: no account %d", accountID);
  return StateDoc{st.i64(0), st.blob(1)};
}

// Compare-and-set on the version. If expectVersion is 3 and the row holds 3, the state is written,
// the version becomes 4 and 4 is returned. If the row holds 4, or the account is missing, nothing
// changes and the result is empty.
base::Result<std::optional<std::int64_t>> Store::PutState(std::int64_t accountID,
                                                          std::int64_t expectVersion,
                                                          base::ByteView data) {
  std::lock_guard lock(mu_);
  // One statement: the version test and the write cannot be separated.
  Stmt st(db_, "UPDATE accounts SET state = ?, state_version = state_version + 1 "
               "WHERE id = ? AND state_version = ?");
  st.bind(1, data).bind(2, accountID).bind(3, expectVersion);
  if (auto s = st.run(); !s) return base::fail(s.error());
  // sqlite3_changes counts rows changed by the most recent statement on this connection; mu_ keeps
  // that statement ours.
  if (sqlite3_changes(db_) != 1) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(expectVersion + 1);
}

// One blob record per sha, shared by every uploader. Drive uploads are also charged once per
// account and sha against that account's quota. ensureFile runs only after the checks pass and
// before any record is written. A record therefore never exists without its file, and a failed
// ensureFile rolls everything back.
base::Result<BlobOutcome> Store::PutBlob(std::int64_t accountID, const Digest& sha, std::int64_t size,
                                         bool drive, std::int64_t now,
                                         const std::function<base::Status()>& ensureFile) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.begin(); !s) return base::fail(s.error());

  bool known = false;
  {
    Stmt st(db_, "SELECT 1 FROM blobs WHERE sha = ?");
    st.bind(1, base::ByteView(sha));
    auto row = st.step();
    if (!row) return base::fail(row.error());
    known = *row;
  }
  bool held = false;
  if (drive) {
    Stmt st(db_, "SELECT 1 FROM drive_blobs WHERE account_id = ? AND sha = ?");
    st.bind(1, accountID).bind(2, base::ByteView(sha));
    auto row = st.step();
    if (!row) return base::fail(row.error());
    held = *row;
    if (!held) {
      auto used = scalar(db_, "SELECT COALESCE(SUM(size), 0) FROM drive_blobs WHERE account_id = ?",
                         [&](Stmt& s) { s.bind(1, accountID); });
      if (!used) return base::fail(used.error());
      auto quota = scalar(db_, "SELECT drive_quota FROM accounts WHERE id = ?",
                          [&](Stmt& s) { s.bind(1, accountID); });
      if (!quota) return base::fail(quota.error());
      // For example, quota 1000 with 900 used accepts 100 bytes but refuses 101. A blob the
      // account already holds is not counted again. Returning here skips ensureFile, so no file is
      // written.
      if (size > *quota - *used) return BlobOutcome::OverQuota;
    }
  }

  if (auto s = ensureFile(); !s) return base::fail(s.error());

  // A new blob is plain only when uploaded outside the drive. A later plain upload of a known blob
  // sets the flag, and no path here clears it.
  if (!known) {
    Stmt st(db_, "INSERT INTO blobs(sha, size, plain, created_at) VALUES(?, ?, ?, ?)");
    st.bind(1, base::ByteView(sha)).bind(2, size).bind(3, std::int64_t{drive ? 0 : 1}).bind(4, now);
    if (auto s = st.run(); !s) return base::fail(s.error());
  } else if (!drive) {
    Stmt st(db_, "UPDATE blobs SET plain = 1 WHERE sha = ?");
    st.bind(1, base::ByteView(sha));
    if (auto s = st.run(); !s) return base::fail(s.error());
  }
  if (drive && !held) {
    Stmt st(db_, "INSERT INTO drive_blobs(account_id, sha, size) VALUES(?, ?, ?)");
    st.bind(1, accountID).bind(2, base::ByteView(sha)).bind(3, size);
    if (auto s = st.run(); !s) return base::fail(s.error());
  }
  if (auto s = tx.commit(); !s) return base::fail(s.error());
  return BlobOutcome::Stored;
}

// Reports whether a record exists; the file itself is not checked.
base::Result<bool> Store::HasBlob(const Digest& sha) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT 1 FROM blobs WHERE sha = ?");
  st.bind(1, base::ByteView(sha));
  return st.step();
}

// Removes one account's hold on a drive blob. False means the account did not hold it. The blob
// record goes only when no account holds it and it was never a plain upload.
base::Result<bool> Store::ReleaseDriveBlob(std::int64_t accountID, const Digest& sha,
                                           const std::function<void()>& removeFile) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.begin(); !s) return base::fail(s.error());
  {
    Stmt st(db_, "DELETE FROM drive_blobs WHERE account_id = ? AND sha = ?");
    st.bind(1, accountID).bind(2, base::ByteView(sha));
    if (auto s = st.run(); !s) return base::fail(s.error());
    // Nothing was deleted, so the rollback in ~Tx undoes nothing.
    if (sqlite3_changes(db_) == 0) return false;
  }
  auto holders = scalar(db_, "SELECT COUNT(*) FROM drive_blobs WHERE sha = ?",
                        [&](Stmt& s) { s.bind(1, base::ByteView(sha)); });
  if (!holders) return base::fail(holders.error());
  // The foreign key from drive_blobs to blobs means the row still exists, so this scalar finds it.
  auto plain = scalar(db_, "SELECT plain FROM blobs WHERE sha = ?",
                      [&](Stmt& s) { s.bind(1, base::ByteView(sha)); });
  if (!plain) return base::fail(plain.error());
  // Plain uploads are mail attachments: any inbox may still point at them.
  bool orphan = *holders == 0 && *plain == 0;
  if (orphan) {
    Stmt st(db_, "DELETE FROM blobs WHERE sha = ?");
    st.bind(1, base::ByteView(sha));
    if (auto s = st.run(); !s) return base::fail(s.error());
  }
  if (auto s = tx.commit(); !s) return base::fail(s.error());
  // After the commit: a file may outlive its record (harmless, never served), but a
  // record never outlives its file.
  if (orphan) removeFile();
  return true;
}

// Two separate reads under mu_ alone; an account with no drive blobs shows 0 used.
base::Result<DriveUsage> Store::Drive(std::int64_t accountID) {
  std::lock_guard lock(mu_);
  auto used = scalar(db_, "SELECT COALESCE(SUM(size), 0) FROM drive_blobs WHERE account_id = ?",
                     [&](Stmt& s) { s.bind(1, accountID); });
  if (!used) return base::fail(used.error());
  auto quota = scalar(db_, "SELECT drive_quota FROM accounts WHERE id = ?",
                      [&](Stmt& s) { s.bind(1, accountID); });
  if (!quota) return base::fail(quota.error());
  return DriveUsage{*used, *quota};
}

// Debits the price and raises the quota in one transaction, booked as "drive" with the caller's
// referenz. A balance exactly equal to the cost is accepted and drops to 0.
base::Result<PurchaseOutcome> Store::BuyDrive(std::int64_t accountID, std::int64_t priceSats,
                                              std::int64_t bytes, const std::string& referenz,
                                              std::int64_t now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.begin(); !s) return base::fail(s.error());
  auto bal = balanceOf(db_, accountID);
  if (!bal) return base::fail(bal.error());
  const std::int64_t cost = priceSats * pricing::kMsatPerSat;
  if (*bal < cost) return PurchaseOutcome::InsufficientBalance;
  auto quota = scalar(db_, "SELECT drive_quota FROM accounts WHERE id = ?",
                      [&](Stmt& s) { s.bind(1, accountID); });
  if (!quota) return base::fail(quota.error());
  std::int64_t newQuota = 0;
  // Checked before any write, so an overflowing quota leaves the balance untouched.
  if (__builtin_add_overflow(*quota, bytes, &newQuota)) return base::failf("drive quota overflow");

  if (auto s = setBalance(db_, accountID, *bal - cost); !s) return base::fail(s.error());
  Stmt st(db_, "UPDATE accounts SET drive_quota = ? WHERE id = ?");
  st.bind(1, newQuota).bind(2, accountID);
  if (auto s = st.run(); !s) return base::fail(s.error());
  if (auto s = book(db_, accountID, now, "drive", -cost, referenz); !s) return base::fail(s.error());
  if (auto s = tx.commit(); !s) return base::fail(s.error());
  return PurchaseOutcome::Bought;
}

// Ordered by id, which follows insertion, so rows appear in the order the balance changed.
base::Result<std::vector<Booking>> Store::Statement(std::int64_t accountID) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT id, ts, art, msat, referenz FROM bookings WHERE account_id = ? ORDER BY id");
  st.bind(1, accountID);
  std::vector<Booking> out;
  for (;;) {
    auto row = st.step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    out.push_back(Booking{st.i64(0), st.i64(1), st.text(2), st.i64(3), st.text(4)});
  }
  return out;
}

}  // namespace relay
