// The inbox entries kept on disk: what goes in comes out unchanged and still
// sealed, the file is private, deleted mails leave it, and a damaged or foreign
// file is moved aside (never deleted) for a new store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "base/encoding.h"
#include "core/config.h"
#include "core/mailstore.h"
#include "core/sync.h"
#include "tests/log_capture.h"
#include "tests/mail_fixture.h"
#include "tests/testdata.h"

namespace {

namespace fs = std::filesystem;
using cx1::crypto::PrivateKey;

PrivateKey key(const std::string& file) { return *core::LoadKeyFile(testdata::path("interop/keys/" + file), ""); }

class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array;
    // each test gets its own fresh directory under /tmp.
    char tmpl[] = "/tmp/tovra-mailstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The store sits one level below dir, in an "acct" directory that does not exist yet; Open or
    // a case's make step has to create it, and the permission test later checks that directory.
    path = dir + "/acct/alice-0011.mail.sqlite";
  }
  // remove_all also takes the WAL and SHM side files and any copies moved aside during the test.
  void TearDown() override { fs::remove_all(dir); }

  // An entry from bob to alice as the relay hands it over.
  core::StoredEntry entry(std::int64_t seq, const std::string& subject) {
    // The envelope is sealed by bob to alice's public key, so DecodeMail with alice's private key
    // can open it and yield the message ID that is stored with the entry.
    auto env = mailfx::envelope(bob, cx1::crypto::PublicBytes(alice), mailfx::payloadJSON(subject, "Text " + subject));
    EXPECT_TRUE(env);
    core::InboxMessage m;
    m.Seq = seq;
    m.MsgIDB64 = "id" + std::to_string(seq);
    // Every field is derived from seq, so rows differ field by field; seq 3 gives ReceivedAt
    // 1700000003 and ReceivedSats 30, and a mix-up between rows shows in the comparison.
    m.ReceivedAt = 1700000000 + seq;
    m.ReceivedSats = seq * 10;
    m.EnvelopeB64 = base::base64Encode(*env);
    auto mail = core::DecodeMail(alice, m);
    EXPECT_TRUE(mail);
    // If decoding failed, the EXPECT above has already recorded it and msgID is left empty.
    return {m, mail ? mail->MsgID : ""};
  }

  // Collects names containing ".damaged-" but not their -wal or -shm companions, so each case
  // below expects exactly one moved-aside main file.
  std::vector<fs::path> aside() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      if (e.path().filename().string().find(".damaged-") != std::string::npos &&
          !e.path().filename().string().ends_with("-wal") && !e.path().filename().string().ends_with("-shm"))
        out.push_back(e.path());
    return out;
  }

  PrivateKey alice = key("alice.pem");
  PrivateKey bob = key("bob.pem");
  std::string dir, path;
};

TEST_F(MailStoreTest, EntriesComeBackAsReceivedInPrivateFiles) {
  // The entries go in out of Seq order (3, 1, 2); Load has to return them sorted by Seq.
  std::vector<core::StoredEntry> in = {entry(3, "drei"), entry(1, "eins"), entry(2, "zwei")};
  // An entry marked bad carries only Seq, Bad and an UnreadableID, with no envelope, and must
  // still come back unchanged.
  core::StoredEntry broken;
  broken.msg.Seq = 4;
  broken.msg.Bad = "entry too large";
  broken.msgID = core::UnreadableID(4);
  in.push_back(broken);
  {
    auto s = core::MailStore::Open(path, core::MailStoreOwner(alice));
    ASSERT_TRUE(s) << s.error().message();
    // The second argument is the cursor stored alongside the entries.
    ASSERT_TRUE((*s)->Put(in, 4));
    // A later, smaller cursor never moves it back.
    ASSERT_TRUE((*s)->Put({}, 2));
  }
  // The first store was destroyed at the end of the block, so this Load reads what reached the
  // file.
  auto s = core::MailStore::Open(path, core::MailStoreOwner(alice));
  ASSERT_TRUE(s) << s.error().message();
  auto out = (*s)->Load();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 4u);
  const std::vector<std::int64_t> order = {1, 2, 3, 4};
  for (std::size_t i = 0; i < out->size(); i++) {
    const auto& got = (*out)[i];
    EXPECT_EQ(got.msg.Seq, order[i]);
    // Every Seq in out came from in, so want is dereferenced without a check.
    auto want = std::find_if(in.begin(), in.end(), [&](const auto& e) { return e.msg.Seq == got.msg.Seq; });
    EXPECT_EQ(got.msgID, want->msgID);
    EXPECT_EQ(got.msg.MsgIDB64, want->msg.MsgIDB64);
    EXPECT_EQ(got.msg.ReceivedAt, want->msg.ReceivedAt);
    EXPECT_EQ(got.msg.ReceivedSats, want->msg.ReceivedSats);
    EXPECT_EQ(got.msg.EnvelopeB64, want->msg.EnvelopeB64);
    EXPECT_EQ(got.msg.Bad, want->msg.Bad);
  }
  // Still 4: the later Put with cursor 2 left it where it was.
  EXPECT_EQ(*(*s)->Cursor(), 4);

  // Nothing readable on disk: the subjects and bodies are sealed.
  std::ifstream f(path, std::ios::binary);
  // The whole database file is read as bytes; plaintext subjects or bodies must not appear in it.
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("Text eins"), std::string::npos);
  EXPECT_EQ(raw.find("zwei"), std::string::npos);

  struct stat sb{};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // Only the permission bits are compared: owner-only file (0600) and directory (0700).
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // The WAL and SHM files may be gone after close, so they are checked only when stat finds them.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (::stat((path + suffix).c_str(), &sb) == 0) {
      EXPECT_EQ(sb.st_mode & 0777, 0600u) << suffix;
    }
  }
}

// The start decodes the stored entries, leaves deleted mails out (and drops them
// from the file) and moves the cursor past everything that was fetched.
TEST_F(MailStoreTest, StartShowsStoredMailsWithoutDeletedOnes) {
  // Seq 5 leaves a gap, and the cursor passed below (7) lies beyond the highest stored Seq.
  auto a = entry(1, "bleibt"), b = entry(2, "gelöscht"), c = entry(5, "auch da");
  {
    auto s = core::MailStore::Open(path, core::MailStoreOwner(alice));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Put({a, b, c}, 7));
  }
  core::SyncState st;
  // The deletion is recorded in the sync document, not in the store; loadStoredMails must apply
  // it.
  st.doc.MarkDeleted(b.msgID);
  auto s = core::MailStore::Open(path, core::MailStoreOwner(alice));
  ASSERT_TRUE(s);
  st.store = std::move(*s);
  auto mails = core::loadStoredMails(st, alice);
  ASSERT_TRUE(mails) << mails.error().message();
  ASSERT_EQ(mails->size(), 2u);
  EXPECT_EQ((*mails)[0]->Subject, "bleibt");
  EXPECT_EQ((*mails)[0]->Body, "Text bleibt");
  EXPECT_EQ((*mails)[0]->MsgID, a.msgID);
  EXPECT_EQ((*mails)[1]->Subject, "auch da");
  EXPECT_EQ(st.cursor, 7);
  auto left = st.store->Load();
  ASSERT_TRUE(left);
  // b was removed from the file as well, so only a and c remain, with c (Seq 5) second.
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[1].msg.Seq, 5);
}

// A file that is not a store, a store of another account and another program's
// SQLite database are each moved aside with their content intact; a new store
// starts in their place.
TEST_F(MailStoreTest, DamagedOrForeignFilesAreMovedAside) {
  // Each case leaves a different unusable file at path; the loop then checks the same recovery for
  // all of them.
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::string owner = core::MailStoreOwner(alice);
  const std::vector<Case> cases = {
      {"garbage",
       [&] {
         fs::create_directories(fs::path(path).parent_path());
         std::ofstream(path) << std::string(8192, 'x');
       }},
      {"other account",
       [&] {
         // A well-formed store opened for bob, so alice's Open meets a valid file with the wrong
         // owner.
         auto s = core::MailStore::Open(path, core::MailStoreOwner(bob));
         ASSERT_TRUE(s);
         ASSERT_TRUE((*s)->Put({entry(1, "für bob")}, 1));
       }},
      {"foreign database",
       [&] {
         fs::create_directories(fs::path(path).parent_path());
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
         // A valid SQLite database whose only table is unrelated to the store.
         ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('x')", nullptr, nullptr,
                                nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
      {"truncated store",
       [&] {
         {
           auto s = core::MailStore::Open(path, owner);
           ASSERT_TRUE(s);
           std::vector<core::StoredEntry> many;
           for (int i = 1; i <= 40; i++) many.push_back(entry(i, "m" + std::to_string(i)));
           ASSERT_TRUE((*s)->Put(many, 40));
         }
         // Checkpointed and closed; now cut the file in the middle of its pages.
         fs::resize_file(path, fs::file_size(path) / 2 + 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an emptied directory, so copies moved aside earlier are not counted.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    // ASSERT inside a lambda only returns from the lambda, so a fatal failure in make is caught
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    // Measured before Open, so the moved copy can be shown to keep every byte.
    const auto before = fs::file_size(path);
    testlog::LogCapture log;
    auto s = core::MailStore::Open(path, owner);
    ASSERT_TRUE(s) << s.error().message();
    auto moved = aside();
    ASSERT_EQ(moved.size(), 1u) << log.all();
    EXPECT_EQ(fs::file_size(moved[0]), before);
    // The log must report where the store was moved.
    EXPECT_NE(log.all().find("Mail-Ablage nach"), std::string::npos) << log.all();
    auto fresh = (*s)->Load();
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_TRUE(fresh->empty());
    // The new store starts empty with cursor 0 and must accept a write.
    EXPECT_EQ(*(*s)->Cursor(), 0);
    ASSERT_TRUE((*s)->Put({entry(9, "neu")}, 9));
  }
}

TEST(MailStorePath, BesideTheLocalCopy) {
  core::Config cfg;
  cfg.Relay = "http://127.0.0.1:1";
  cfg.Name = "alice";
  const auto k = key("alice.pem");
  // The path is built under XDG_DATA_HOME, so the test sets it and checks the prefix and suffix;
  // it is unset again afterwards so later tests see the default location.
  setenv("XDG_DATA_HOME", "/tmp/xdg-tovra", 1);
  const std::string p = core::MailStorePath(cfg, k);
  EXPECT_TRUE(p.starts_with("/tmp/xdg-tovra/tovra/state/alice-")) << p;
  EXPECT_TRUE(p.ends_with(".mail.sqlite")) << p;
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
