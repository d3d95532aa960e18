/*
 * Keeps an account's sealed inbox entries in one SQLite file, together with how far the inbox has
 * been fetched. Open makes sure the directory and file exist with private modes. openChecked then
 * checks integrity, application id, schema version and owner, and sets up a file that is still
 * empty. A file that fails these checks is moved aside and opened once more as a new store. Every
 * public method runs on the single handle under mu_. Writes run in BEGIN IMMEDIATE transactions
 * and are rolled back when a step fails. The meta table holds the owner, cursor and cursor_id
 * rows.
 */
#include "core/mailstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "core/localstate.h"

namespace core {

namespace {

// "TVRA": tells our file from any other SQLite database.
constexpr int kApplicationID = 0x54565241;
// openChecked rejects a store whose user_version differs, so Open moves that file aside and starts
// a new one.
constexpr int kSchemaVersion = 1;

// seq is the INTEGER PRIMARY KEY, so Put's INSERT OR REPLACE overwrites a row with the same seq.
// The msgid index serves Drop's deletes by mail id.
constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE entries(seq INTEGER PRIMARY KEY, msgid TEXT NOT NULL, msgid_b64 TEXT NOT NULL,"
    " received_at INTEGER NOT NULL, received_sats INTEGER NOT NULL, envelope_b64 TEXT NOT NULL,"
    " bad TEXT NOT NULL);"
    "CREATE INDEX entries_msgid ON entries(msgid);";

// db is null when sqlite3_open_v2 could not even allocate a handle.
base::Error sqlError(sqlite3* db, std::string_view what) {
  return base::errorf("%s: %s", what, db ? sqlite3_errmsg(db) : "no database");
}

// sqlite3_exec runs every statement in sql in turn. Its error text is allocated by SQLite and must
// be released with sqlite3_free.
base::Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return base::failf("%s", text);
  }
  return {};
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  // A failed prepare leaves s_ null. ok() reports that, and step() then answers SQLITE_ERROR
  // without touching SQLite.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so v may go away before step().
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // Put and Drop rebind every parameter after this, so clearing the bindings leaves no value over
  // from the previous row.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::int64_t i64(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    const auto* p = sqlite3_column_text(s_, col);
    // A NULL column has no text pointer and becomes an empty string. The length comes from
    // column_bytes, so embedded NUL bytes are kept.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  base::Error error(std::string_view what) const { return sqlError(db_, what); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Reads column 0 of the first row. Cursor also uses it for a plain SELECT, and a query that
// returns no row counts as an error.
base::Result<std::int64_t> pragmaInt(sqlite3* db, const char* sql) {
  Stmt s(db, sql);
  if (!s.ok() || s.step() != SQLITE_ROW) return base::fail(sqlError(db, sql));
  return s.i64(0);
}

// The file exists with mode 0600 before SQLite opens it (its journal files take
// the database's mode).
base::Status createPrivate(const std::string& path) {
  // The mode given to open applies only when the file is created. fchmod narrows an existing file
  // to 0600 as well.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", path, errno));
  const int rc = ::fchmod(fd, 0600);
  // errno is saved before close(), which could overwrite it.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::fail(base::errnoError("chmod", path, e));
  return {};
}

// Opens the file and checks that it is an intact store of this account; a new
// (empty) file becomes one.
base::Result<sqlite3*> openChecked(const std::string& path, std::string_view owner) {
  if (auto s = createPrivate(path); !s) return base::fail(s.error());
  sqlite3* db = nullptr;
  // There is no CREATE flag because createPrivate has already made the file. FULLMUTEX serialises
  // use of the handle across threads.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    auto err = sqlError(db, "öffnen");
    sqlite3_close(db);
    return base::fail(err);
  }
  // close_v2: statements still open in this scope are finalised after the
  // return, and the handle goes with the last of them.
  auto fail = [&](base::Error e) -> base::Result<sqlite3*> {
    sqlite3_close_v2(db);
    return base::fail(std::move(e));
  };
  // Waits up to 5000 ms on a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  {
    // quick_check answers "ok" in its first row when the file is intact. The block finalises the
    // statement before the next steps run.
    Stmt check(db, "PRAGMA quick_check");
    if (!check.ok() || check.step() != SQLITE_ROW) return fail(sqlError(db, "prüfen"));
    if (auto verdict = check.text(0); verdict != "ok") return fail(base::errorf("prüfen: %s", verdict));
  }
  auto appID = pragmaInt(db, "PRAGMA application_id");
  if (!appID) return fail(appID.error());
  auto tables = pragmaInt(db, "SELECT count(*) FROM sqlite_master");
  if (!tables) return fail(tables.error());
  // Only a file with application_id 0 and no tables is set up as new. Schema, id and version go in
  // one transaction, and then the meta rows: the owner, cursor 0 and an empty cursor_id.
  if (*appID == 0 && *tables == 0) {
    std::string init = std::string("BEGIN;") + kSchema + "PRAGMA application_id=" + std::to_string(kApplicationID) +
                       ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
    if (auto s = exec(db, init.c_str()); !s) return fail(base::errorf("anlegen: %w", s.error()));
    Stmt ins(db, "INSERT INTO meta(key, value) VALUES('owner', ?), ('cursor', '0'), ('cursor_id', '')");
    ins.bind(1, std::string(owner));
    if (ins.step() != SQLITE_DONE) return fail(ins.error("anlegen"));
  } else {
    // Any mismatch here fails the open, and Open then moves the file aside. A store copied from
    // another account fails the owner comparison.
    if (*appID != kApplicationID) return fail(base::errorf("keine Mail-Ablage von tovra (application_id %d)", *appID));
    auto version = pragmaInt(db, "PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version != kSchemaVersion) return fail(base::errorf("unbekannte Version %d", *version));
    Stmt who(db, "SELECT value FROM meta WHERE key = 'owner'");
    if (!who.ok() || who.step() != SQLITE_ROW) return fail(sqlError(db, "Konto lesen"));
    if (who.text(0) != owner) return fail(base::errorf("gehört zu einem anderen Konto"));
  }
  // WAL with synchronous=NORMAL is requested on every open, after the checks have passed.
  if (auto s = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !s) return fail(s.error());
  return db;
}

// Moves the file (and its journals) aside; nothing is deleted.
base::Status moveAside(const std::string& path) {
  // The new name is the path plus ".damaged-" and the current Unix seconds, so a second damaged
  // file gets a different name a second later.
  const std::string aside = path + ".damaged-" + std::to_string(std::time(nullptr));
  if (auto s = base::renameFile(path, aside); !s) return s;
  // Journal files are renamed only when they exist, and a failed rename of one of them is ignored.
  // Afterwards the path is free, so createPrivate makes an empty file.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat sb{};
    if (::stat((path + suffix).c_str(), &sb) == 0) (void)base::renameFile(path + suffix, aside + suffix);
  }
  base::logf("WARN: Mail-Ablage nach %s verschoben — sie wird neu angelegt", aside);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<MailStore>> MailStore::Open(const std::string& path, std::string_view owner) {
  const std::string dir = base::dirName(path);
  // The directory is set to 0700 again because an existing directory keeps whatever mode it had.
  if (auto st = base::makeDirs(dir, 0700); !st) return base::failf("Mail-Ablage %s: %w", path, st.error());
  ::chmod(dir.c_str(), 0700);
  auto db = openChecked(path, owner);
  if (!db) {
    base::logf("WARN: Mail-Ablage %s nicht brauchbar: %v", path, db.error());
    if (auto moved = moveAside(path); !moved) return base::failf("Mail-Ablage %s: %w", path, moved.error());
    // Only one retry: a failure on the freshly created file is returned to the caller.
    db = openChecked(path, owner);
    if (!db) return base::failf("Mail-Ablage %s: %w", path, db.error());
  }
  return std::unique_ptr<MailStore>(new MailStore(*db, path));
}

MailStore::~MailStore() { sqlite3_close(db_); }

base::Status MailStore::Put(const std::vector<StoredEntry>& entries, std::int64_t cursor) {
  std::scoped_lock lock(mu_);
  // IMMEDIATE takes the write lock at the start, so contention fails here and not halfway through
  // the inserts.
  if (auto s = exec(db_, "BEGIN IMMEDIATE"); !s) return base::failf("Mail-Ablage: %w", s.error());
  auto rollback = [&](base::Error e) -> base::Status {
    (void)exec(db_, "ROLLBACK");
    return base::failf("Mail-Ablage: %w", e);
  };
  Stmt ins(db_,
           "INSERT OR REPLACE INTO entries(seq, msgid, msgid_b64, received_at, received_sats, envelope_b64, bad)"
           " VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (!ins.ok()) return rollback(ins.error("schreiben"));
  for (const auto& e : entries) {
    ins.bind(1, e.msg.Seq)
        .bind(2, e.msgID)
        .bind(3, e.msg.MsgIDB64)
        .bind(4, e.msg.ReceivedAt)
        .bind(5, e.msg.ReceivedSats)
        .bind(6, e.msg.EnvelopeB64)
        .bind(7, e.msg.Bad);
    if (ins.step() != SQLITE_DONE) return rollback(ins.error("schreiben"));
    ins.reset();
  }
  std::int64_t held = 0;
  {
    Stmt q(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'cursor'");
    if (!q.ok() || q.step() != SQLITE_ROW) return rollback(sqlError(db_, "lesen"));
    held = q.i64(0);
  }
  // The cursor only rises. With 40 stored, a cursor of 35 changes nothing and 45 updates both
  // rows.
  if (cursor > held) {
    std::string id;
    for (const auto& e : entries)
      if (e.msg.Seq == cursor) id = e.msg.MsgIDB64;
    // A single UPDATE sets both meta rows: cursor gets the first parameter and cursor_id the
    // second.
    Stmt cur(db_, "UPDATE meta SET value = CASE key WHEN 'cursor' THEN ? ELSE ? END WHERE key IN ('cursor', 'cursor_id')");
    cur.bind(1, std::to_string(cursor)).bind(2, id);
    if (cur.step() != SQLITE_DONE) return rollback(cur.error("schreiben"));
  }
  if (auto s = exec(db_, "COMMIT"); !s) return rollback(s.error());
  return {};
}

base::Result<std::vector<StoredEntry>> MailStore::Load() {
  std::scoped_lock lock(mu_);
  Stmt q(db_,
         "SELECT seq, msgid, msgid_b64, received_at, received_sats, envelope_b64, bad FROM entries ORDER BY seq");
  if (!q.ok()) return base::failf("Mail-Ablage: %w", q.error("lesen"));
  std::vector<StoredEntry> out;
  for (;;) {
    const int rc = q.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::failf("Mail-Ablage: %w", q.error("lesen"));
    StoredEntry e;
    e.msg.Seq = q.i64(0);
    e.msgID = q.text(1);
    e.msg.MsgIDB64 = q.text(2);
    e.msg.ReceivedAt = q.i64(3);
    e.msg.ReceivedSats = q.i64(4);
    e.msg.EnvelopeB64 = q.text(5);
    e.msg.Bad = q.text(6);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::int64_t> MailStore::Cursor() {
  std::scoped_lock lock(mu_);
  // meta stores values as text, so the cursor is cast back to an integer.
  auto v = pragmaInt(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'cursor'");
  if (!v) return base::failf("Mail-Ablage: %w", v.error());
  return *v;
}

base::Result<std::string> MailStore::CursorID() {
  std::scoped_lock lock(mu_);
  Stmt q(db_, "SELECT value FROM meta WHERE key = 'cursor_id'");
  if (!q.ok() || q.step() != SQLITE_ROW) return base::failf("Mail-Ablage: %w", sqlError(db_, "lesen"));
  return q.text(0);
}

base::Status MailStore::Reset() {
  std::scoped_lock lock(mu_);
  // One script runs the whole reset. A failure in any statement rolls back, leaving entries and
  // cursor as they were.
  if (auto s = exec(db_,
                    "BEGIN IMMEDIATE; DELETE FROM entries;"
                    " UPDATE meta SET value = CASE key WHEN 'cursor' THEN '0' ELSE '' END"
                    " WHERE key IN ('cursor', 'cursor_id'); COMMIT");
      !s) {
    (void)exec(db_, "ROLLBACK");
    return base::failf("Mail-Ablage: %w", s.error());
  }
  return {};
}

base::Status MailStore::Drop(const std::vector<std::string>& msgIDs) {
  // An empty list returns before taking the lock or opening a transaction.
  if (msgIDs.empty()) return {};
  std::scoped_lock lock(mu_);
  if (auto s = exec(db_, "BEGIN IMMEDIATE"); !s) return base::failf("Mail-Ablage: %w", s.error());
  // An id that matches no row deletes nothing and is not an error. Every row carrying the id is
  // removed.
  Stmt del(db_, "DELETE FROM entries WHERE msgid = ?");
  for (const auto& id : msgIDs) {
    del.bind(1, id);
    if (del.step() != SQLITE_DONE) {
      auto err = del.error("löschen");
      (void)exec(db_, "ROLLBACK");
      return base::failf("Mail-Ablage: %w", err);
    }
    del.reset();
  }
  if (auto s = exec(db_, "COMMIT"); !s) {
    (void)exec(db_, "ROLLBACK");
    return base::failf("Mail-Ablage: %w", s.error());
  }
  return {};
}

std::string MailStorePath(const Config& cfg, const cx1::crypto::PrivateKey& priv) {
  std::string p = LocalStatePath(cfg, priv);
  if (p.empty()) return p;
  constexpr std::string_view ext = ".state";
  // "/d/acct.state" becomes "/d/acct.mail.sqlite". "/d/acct" without the suffix becomes
  // "/d/acct.mail.sqlite" too.
  if (p.ends_with(ext)) p.resize(p.size() - ext.size());
  return p + ".mail.sqlite";
}

std::string MailStoreOwner(const cx1::crypto::PrivateKey& priv) {
  // The hash covers the hex text of the public key, not its raw bytes. The first 16 digest bytes
  // give 32 hex characters.
  const auto digest = cx1::crypto::Sha256(base::asBytes(base::hexEncode(cx1::crypto::PublicBytes(priv))));
  return base::hexEncode(base::ByteView(digest.data(), 16));
}

}  // namespace core
