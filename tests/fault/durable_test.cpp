// Nothing the user does is lost: the desktop's own sync loop and push timer,
// tovra-cli as a process and a real tovra-relay behind a proxy that breaks the
// state push on demand. Pushes that fail are retried until the relay takes
// them, what is left at quit survives in the local copy and goes out at the
// next start, the CLI says exactly what became of a change, a drive file's
// blobs are released only after its tombstone reached the relay, and one bad
// value in the relay's document costs neither the rest of it nor the mail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "base/encoding.h"
#include "base/file.h"
#include "core/chunks.h"
#include "core/drive.h"
#include "core/localstate.h"
#include "core/send.h"
#include "core/sync.h"
#include "tests/e2e/desktop.h"
#include "tests/fault/fault_proxy.h"
#include "tests/log_capture.h"
#include "tests/process.h"
#include "tests/relay_harness.h"
#include "tests/fault/fault_util.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;
using cx1::crypto::PrivateKey;
using testlog::LogCapture;

const std::string kCli = std::string(TOVRA_BIN_DIR) + "/tovra-cli";

using faultutil::key;
using faultutil::pubHex;
using faultutil::within;

// Waits for a condition with a generous deadline; the machine may be loaded.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

void drainMainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The desktop client's account state, sync loop and push timer, without a
// window: what the pages do on a change is a change of st.doc and schedulePush.
class Desktop {
 public:
  Desktop(const std::string& relayURL, const PrivateKey& k, const std::string& dataHome) {
    cfg_.Relay = relayURL;
    cfg_.Name = "alice";
    a = std::make_unique<app::App>();
    a->cfg = &cfg_;
    a->priv = k;
    a->api = core::NewClient(cfg_, k);
    a->cache = core::NewCache(nullptr);
    a->st.localPath = core::LocalStatePath(cfg_, k);
    (void)dataHome;
  }
  void start() {
    loop_ = std::thread([this] { a->syncLoop(); });
  }
  // The shutdown path: the loop ends, then the pending push is flushed (main.cpp).
  void quit() {
    a->quit.close();
    if (loop_.joinable()) loop_.join();
    a->flushPendingPush();
    // A timer armed before the quit wakes within PushDelay and finds nothing to do.
    std::this_thread::sleep_for(core::PushDelay + 1s);
    drainMainLoop();
  }
  ~Desktop() {
    if (loop_.joinable()) quit();
  }
  template <class F>
  void change(F f) {
    {
      std::scoped_lock lock(a->mu);
      f(a->st.doc);
    }
    a->schedulePush();
  }
  core::StateDoc doc() {
    std::scoped_lock lock(a->mu);
    return a->st.doc;
  }
  bool dirty() {
    std::scoped_lock lock(a->mu);
    return a->st.dirty;
  }
  bool polled() {
    std::scoped_lock lock(a->mu);
    return a->st.firstLoad;
  }

  std::unique_ptr<app::App> a;

 private:
  core::Config cfg_;
  std::thread loop_;
};

class Durable : public ::testing::Test {
 protected:
  Durable() : alice(key("alice.pem")), bob(key("bob.pem")), db(dir.path() + "/relay.db") {}
  void SetUp() override {
    relay = std::make_unique<testrelay::RelayProcess>(db);
    port = relay->port();
    for (auto [name, k] : {std::pair{"alice", &alice}, {"bob", &bob}}) {
      auto o = testrelay::relayCmd({"account", "add", name, "--pubkey", pubHex(*k), "--balance-sats", "1000",
                                    "--postage-sats", "10", "--db", db});
      ASSERT_EQ(o.status, 0) << o.err;
    }
    proxy = std::make_unique<faultproxy::FaultProxy>(port);
    // The in-process desktop keeps its local copy here; CLI processes get a
    // data directory of their own (tests/process.h), as another device would.
    desktopData = dir.path() + "/desktop-data";
    setenv("XDG_DATA_HOME", desktopData.c_str(), 1);
    core::Config cfg;
    cfg.Relay = proxy->url();
    cfg.Name = "alice";
    cfg.Keyfile = testdata::path("interop/keys/alice.pem");
    cfg.path = dir.path() + "/alice.json";
    ASSERT_TRUE(cfg.Save());
    cliConfig = cfg.path;
  }
  void stopRelay() { relay.reset(); }
  void startRelay() {
    relay = std::make_unique<testrelay::RelayProcess>(db, std::vector<std::string>{},
                                                      "127.0.0.1:" + std::to_string(port));
  }
  std::string directURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  testproc::Output cli(std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "--config", cliConfig});
    return testproc::run(args);
  }

  // The document the relay holds, read past the proxy.
  std::optional<core::StateDoc> relayDoc() {
    core::Config c;
    c.Relay = directURL();
    c.Name = "alice";
    auto cl = core::NewClient(c, alice);
    auto s = cl->State(within(20s));
    if (!s) return std::nullopt;
    auto d = core::OpenStateDoc(alice, s->State);
    if (!d || !*d) return std::nullopt;
    return **d;
  }
  std::int64_t driveUsed() {
    core::Config c;
    c.Relay = directURL();
    c.Name = "alice";
    auto u = core::NewClient(c, alice)->DriveUsage(within(20s));
    return u ? u->UsedBytes : -1;
  }
  // The local copy of the CLI processes, if there is one.
  std::optional<core::LocalCopy> cliLocal() {
    core::Config c;
    c.Relay = proxy->url();
    c.Name = "alice";
    std::string path = core::LocalStatePath(c, alice);
    // LocalStatePath read this process's XDG_DATA_HOME; the CLI's lies elsewhere.
    path.replace(0, desktopData.size(), testproc::dataHome());
    auto l = core::LoadLocalState(path, alice);
    if (!l || !*l) return std::nullopt;
    return **l;
  }

  testrelay::TempDir dir;
  PrivateKey alice, bob;
  std::string db;
  std::unique_ptr<testrelay::RelayProcess> relay;
  int port = 0;
  std::unique_ptr<faultproxy::FaultProxy> proxy;
  std::string desktopData, cliConfig;
};

core::Draft draft(const std::string& id, const std::string& subject) {
  core::Draft d;
  d.ID = id;
  d.To = "bob";
  d.Subject = subject;
  d.Body = "Text";
  return d;
}

bool hasDraft(const core::StateDoc& d, const std::string& subject) {
  for (const auto& x : d.LiveDrafts())
    if (x.Subject == subject) return true;
  return false;
}

// A push the relay answers with 500 is retried by the desktop's own loop, with
// its back-off, until the relay takes it.
TEST_F(Durable, DesktopRetriesAFailedPushUntilTheRelayTakesIt) {
  LogCapture log;
  Desktop d(proxy->url(), alice, desktopData);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.polled(); })) << log.all();
  proxy->failPut = true;
  d.change([](core::StateDoc& doc) { doc.SaveDraft(draft("e1", "Entwurf im Fehlerfall")); });
  // The timer's push fails, then the loop's first retry.
  ASSERT_TRUE(eventually([&] { return proxy->putsFailed >= 2; })) << log.all();
  EXPECT_TRUE(d.dirty());
  // The change is on disk before it reached the relay.
  auto local = core::LoadLocalState(d.a->st.localPath, alice);
  ASSERT_TRUE(local && *local);
  EXPECT_TRUE((*local)->dirty);
  EXPECT_TRUE(hasDraft((*local)->doc, "Entwurf im Fehlerfall"));

  proxy->failPut = false;
  ASSERT_TRUE(eventually([&] {
    auto r = relayDoc();
    return r && hasDraft(*r, "Entwurf im Fehlerfall");
  })) << log.all();
  EXPECT_TRUE(eventually([&] { return !d.dirty(); }, 30s));
  EXPECT_TRUE(log.has(std::string("push-fehler: ") + core::PendingNote)) << log.all();
  d.quit();
  EXPECT_FALSE(core::LoadLocalState(d.a->st.localPath, alice).value()->dirty);
}

// A draft saved while the relay is down, and the window closed before it came
// back: the change waits in the local copy (sealed, 0600 in a 0700 directory)
// and goes out at the next start.
TEST_F(Durable, DraftSavedWhileTheRelayIsDownSurvivesQuitAndGoesOutAtNextStart) {
  LogCapture log;
  std::string path;
  {
    Desktop d(proxy->url(), alice, desktopData);
    path = d.a->st.localPath;
    d.start();
    ASSERT_TRUE(eventually([&] { return d.polled(); })) << log.all();
    stopRelay();
    d.change([](core::StateDoc& doc) { doc.SaveDraft(draft("offline", "Im Zug geschrieben")); });
    d.quit();
    EXPECT_TRUE(log.has("WARN: Änderungen nicht übertragen — sie bleiben in " + path)) << log.all();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  struct stat fst {}, dst {};
  ASSERT_EQ(stat(path.c_str(), &fst), 0);
  ASSERT_EQ(stat(base::dirName(path).c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  EXPECT_EQ(testrelay::readFileText(path).find("Im Zug geschrieben"), std::string::npos) << "not sealed";
  EXPECT_TRUE(path.starts_with(desktopData + "/tovra/state/alice-")) << path;

  startRelay();
  Desktop again(proxy->url(), alice, desktopData);
  again.start();
  ASSERT_TRUE(eventually([&] {
    auto r = relayDoc();
    return r && hasDraft(*r, "Im Zug geschrieben");
  })) << log.all();
  EXPECT_TRUE(log.has("lokale Kopie: Änderungen vom letzten Lauf sind noch nicht übertragen")) << log.all();
  again.quit();
}

// tovra-cli prints an id only once the change is recorded, exits 3 when it is
// queued in the local copy, and the next command pushes it. A file deleted
// while the push fails keeps its blobs until the tombstone is on the relay.
TEST_F(Durable, CliRecordsBeforeItPrintsAndQueuesWhatItCannotPush) {
  const std::string src = dir.path() + "/notiz.txt";
  std::ofstream(src) << "Inhalt der Notiz";
  auto put = cli({"drive", "put", src});
  ASSERT_EQ(put.status, 0) << put.err;
  const std::string fileID = put.out.substr(0, put.out.find('\n'));
  const std::int64_t used = driveUsed();
  ASSERT_GT(used, 0);

  proxy->failPut = true;
  auto add = cli({"contact", "add", "--name", "Queue Quentin"});
  EXPECT_EQ(add.status, 3) << add.err;
  ASSERT_EQ(add.out.size(), 17u) << add.out;
  EXPECT_NE(add.err.find("Übertragung ausstehend"), std::string::npos) << add.err;
  const std::string contactID = add.out.substr(0, 16);

  auto send = cli({"send", "--to", "bob", "--subject", "Bezahlt", "--body", "einmal"});
  EXPECT_EQ(send.status, 3) << send.err;
  ASSERT_EQ(send.out.size(), 65u) << send.out;
  EXPECT_NE(send.err.find("nicht erneut senden"), std::string::npos) << send.err;
  const std::string msgID = send.out.substr(0, 64);

  auto rm = cli({"drive", "rm", fileID});
  EXPECT_EQ(rm.status, 3) << rm.err;
  // The tombstone is not on the relay yet: the blobs must still be there.
  EXPECT_EQ(driveUsed(), used);
  auto onRelay = relayDoc();
  ASSERT_TRUE(onRelay);
  EXPECT_EQ(onRelay->Files.at(fileID).Gone, 0);
  EXPECT_FALSE(onRelay->Contacts.contains(contactID));

  proxy->failPut = false;
  auto ls = cli({"drive", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out.find(fileID), std::string::npos);
  onRelay = relayDoc();
  ASSERT_TRUE(onRelay);
  EXPECT_EQ(onRelay->Files.at(fileID).Gone, 1);
  ASSERT_TRUE(onRelay->Contacts.contains(contactID));
  EXPECT_EQ(onRelay->Contacts.at(contactID).Name, "Queue Quentin");
  ASSERT_EQ(onRelay->Sent.size(), 1u);
  EXPECT_EQ(onRelay->Sent[0].MsgID, msgID);
  EXPECT_EQ(driveUsed(), 0) << "blobs released after the tombstone was acknowledged";
}

// The tombstone reached the relay but releasing the blobs failed: they stay
// queued in the local copy, and the next command releases them.
TEST_F(Durable, BlobsWhoseReleaseFailedAreReleasedByTheNextCommand) {
  const std::string src = dir.path() + "/alt.txt";
  std::ofstream(src) << "alte Daten";
  auto put = cli({"drive", "put", src});
  ASSERT_EQ(put.status, 0) << put.err;
  const std::string fileID = put.out.substr(0, 16);
  const std::int64_t used = driveUsed();
  ASSERT_GT(used, 0);

  proxy->failRelease = true;
  auto rm = cli({"drive", "rm", fileID});
  EXPECT_EQ(rm.status, 0) << rm.err;  // the deletion itself is on the relay
  EXPECT_NE(rm.err.find("noch nicht freigegeben"), std::string::npos) << rm.err;
  EXPECT_EQ(driveUsed(), used);
  auto local = cliLocal();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->release.size(), 1u);

  proxy->failRelease = false;
  auto ls = cli({"drive", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(driveUsed(), 0);
  local = cliLocal();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->release.empty());
}

// A folder deleted on one device while another uploads into it: the file is
// not hidden under the tombstone but listed at the top level, and can be deleted.
TEST_F(Durable, FileUploadedIntoAFolderDeletedElsewhereIsShownAtTheTop) {
  auto mk = cli({"drive", "mkdir", "Urlaub"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  const std::string folder = mk.out.substr(0, 16);

  // The other device has seen the folder and uploads into it...
  core::Config c;
  c.Relay = directURL();
  c.Name = "alice";
  auto laptop = core::NewClient(c, alice);
  core::SyncState st;
  ASSERT_TRUE(core::pollOnce(within(30s), *laptop, alice, st));
  auto e = core::UploadFile(within(60s), *laptop, alice, st.doc, st.mu, base::asBytes(std::string("Strand")),
                            "strand.jpg", "image/jpeg", folder);
  ASSERT_TRUE(e) << e.error().message();
  // ...while the first deletes the folder, still empty as far as it knows.
  auto rm = cli({"drive", "rm", folder});
  ASSERT_EQ(rm.status, 0) << rm.err;
  ASSERT_TRUE(core::doPush(within(60s), *laptop, alice, st));

  auto ls = cli({"drive", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(e->ID + "  f  6  strand.jpg"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(folder), std::string::npos) << ls.out;
  auto del = cli({"drive", "rm", e->ID});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(driveUsed(), 0);
}

// The relay is away when a command starts: a change is recorded in the local
// copy alone (exit 3, queued), a mail read from the mails kept by earlier runs;
// what needs the relay fails cleanly (exit 1, nothing printed). Once the relay
// is back, the next command pushes every queued change.
TEST_F(Durable, CliRecordsChangesWhileTheRelayIsAwayAndPushesThemLater) {
  core::Config cfg;
  cfg.Relay = directURL();
  cfg.Name = "alice";
  cfg.Keyfile = testdata::path("interop/keys/alice.pem");
  cfg.path = dir.path() + "/alice-direct.json";
  ASSERT_TRUE(cfg.Save());
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "--config", cfg.path});
    return testproc::run(args);
  };
  // A mail from bob, fetched once while the relay is there.
  core::Config bc;
  bc.Relay = directURL();
  bc.Name = "bob";
  auto bobClient = core::NewClient(bc, bob);
  ASSERT_TRUE(bobClient->Auth(within(20s)));
  core::ComposeOpts o;
  o.To = "alice";
  o.Subject = "Fahrplan Sommer";
  o.Body = "Abfahrt 6:12";
  auto sent = core::ComposeAndSend(within(60s), *bobClient, bob, o);
  ASSERT_TRUE(sent) << sent.error().message();
  auto inbox = run({"inbox"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  ASSERT_NE(inbox.out.find("Fahrplan Sommer"), std::string::npos) << inbox.out;
  const std::string msgID = sent->MsgID;

  stopRelay();
  auto add = run({"contact", "add", "--name", "Offline Olga"});
  EXPECT_EQ(add.status, 3) << add.err;
  ASSERT_EQ(add.out.size(), 17u) << add.out;
  EXPECT_NE(add.err.find("Relay nicht erreichbar"), std::string::npos) << add.err;
  EXPECT_NE(add.err.find("Übertragung ausstehend"), std::string::npos) << add.err;
  const std::string contactID = add.out.substr(0, 16);

  auto read = run({"read", msgID.substr(0, 12)});
  EXPECT_EQ(read.status, 3) << read.err;
  EXPECT_NE(read.out.find("Betreff: Fahrplan Sommer"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("Abfahrt 6:12"), std::string::npos) << read.out;

  auto mk = run({"drive", "mkdir", "Unterwegs"});
  EXPECT_EQ(mk.status, 3) << mk.err;
  ASSERT_EQ(mk.out.size(), 17u) << mk.out;
  const std::string folderID = mk.out.substr(0, 16);

  // These need the relay: a clean failure, no id printed.
  const std::string src = dir.path() + "/offline.txt";
  std::ofstream(src) << "Daten";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "--to", "bob", "--subject", "x", "--body", "y"}, {"drive", "put", src}, {"inbox"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << args[0] << ": " << r.out;
  }

  startRelay();
  auto ls = run({"drive", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(folderID + "  d  0  Unterwegs"), std::string::npos) << ls.out;
  auto onRelay = relayDoc();
  ASSERT_TRUE(onRelay);
  ASSERT_TRUE(onRelay->Contacts.contains(contactID));
  EXPECT_EQ(onRelay->Contacts.at(contactID).Name, "Offline Olga");
  EXPECT_TRUE(onRelay->Files.contains(folderID));
  EXPECT_TRUE(onRelay->Read.contains(msgID));
}

// A drive upload whose process is killed mid-way leaves chunks on the relay that
// no entry names; the note the upload left in the local copy lets the next
// command release them, and the quota shows nothing used again.
TEST_F(Durable, ChunksOfAnUploadKilledMidWayAreReleasedByTheNextCommand) {
  const std::string src = dir.path() + "/gross.bin";
  {
    std::string data(3 * 1024 * 1024 + 4096, '\0');
    for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(src, std::ios::binary) << data;
  }
  ASSERT_EQ(driveUsed(), 0);
  proxy->holdBlobMs = 1500;
  e2e::Child killed({kCli, "--config", cliConfig, "drive", "put", src}, {{"XDG_DATA_HOME", testproc::dataHome()}},
                    dir.path() + "/upload.log");
  ASSERT_TRUE(eventually([&] { return proxy->blobsPassed.load() >= 2; }, 120s)) << killed.log();
  killed.Kill();
  proxy->holdBlobMs = 0;
  // A chunk the proxy still held when the process died reaches the relay
  // afterwards; the usage counts only once nothing is in flight any more.
  std::int64_t settled = -1;
  ASSERT_TRUE(eventually([&] {
    const std::int64_t now = driveUsed();
    const bool same = now == settled;
    settled = now;
    std::this_thread::sleep_for(1s);
    return same;
  }, 60s));
  const std::int64_t leaked = driveUsed();
  ASSERT_GT(leaked, 0) << "the killed upload left chunks behind";
  auto local = cliLocal();
  ASSERT_TRUE(local);
  ASSERT_EQ(local->uploads.size(), 1u);
  EXPECT_EQ(local->uploads[0].chunks.size(), 4u);
  EXPECT_TRUE(local->doc.LiveFiles().empty());

  auto ls = cli({"drive", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(driveUsed(), 0);
  local = cliLocal();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->uploads.empty());

  // An upload that completes leaves no note behind, and its blobs stay.
  auto put = cli({"drive", "put", src});
  ASSERT_EQ(put.status, 0) << put.err;
  local = cliLocal();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->uploads.empty());
  EXPECT_EQ(local->doc.LiveFiles().size(), 1u);
  const std::int64_t used = driveUsed();
  EXPECT_GT(used, 3 * 1024 * 1024);
  ASSERT_EQ(cli({"drive", "ls"}).status, 0);
  EXPECT_EQ(driveUsed(), used);
}

// ---- several devices, faults throughout ----

// The desktop's loop, CLI processes (one killed while its push hangs), a push
// answered with 500 and the relay stopped and started again: afterwards every
// change of every device is on every device and all hold the same document.
TEST_F(Durable, DevicesConvergeThroughPushFaultsRelayRestartsAndKilledClients) {
  LogCapture log;
  Desktop desk(proxy->url(), alice, desktopData);
  desk.start();
  auto c1 = cli({"contact", "add", "--name", "Anna"});
  ASSERT_EQ(c1.status, 0) << c1.err;

  // 1. Pushes fail with 500: both devices keep their changes.
  proxy->failPut = true;
  desk.change([](core::StateDoc& doc) { doc.SaveDraft(draft("d1", "Vom Desktop")); });
  auto c2 = cli({"drive", "mkdir", "Belege"});
  EXPECT_EQ(c2.status, 3) << c2.err;
  ASSERT_TRUE(eventually([&] { return proxy->putsFailed >= 2; })) << log.all();

  // 2. A CLI killed while its push hangs: its change is already in its local copy.
  proxy->failPut = false;
  proxy->holdPutMs = 15000;
  e2e::Child killed({kCli, "--config", cliConfig, "contact", "add", "--name", "Bernd"},
                    {{"XDG_DATA_HOME", testproc::dataHome()}}, dir.path() + "/killed.log");
  ASSERT_TRUE(eventually([&] {
    auto l = cliLocal();
    if (!l) return false;
    for (const auto& k : l->doc.LiveContacts())
      if (k.Name == "Bernd") return true;
    return false;
  })) << killed.log();
  killed.Kill();
  proxy->holdPutMs = 0;

  // 3. The relay goes away; the desktop changes on, then the relay comes back.
  stopRelay();
  desk.change([](core::StateDoc& doc) {
    core::Contact k;
    k.ID = "c-desktop";
    k.Name = "Carla";
    doc.SaveContact(k);
    doc.MarkRead("m-offline");
  });
  std::this_thread::sleep_for(core::PushDelay + 2s);
  startRelay();

  // 4. The next CLI command pushes what its earlier runs queued.
  auto ls = cli({"contacts"});
  ASSERT_EQ(ls.status, 0) << ls.err;

  auto complete = [&](const core::StateDoc& d) {
    std::set<std::string> names;
    for (const auto& k : d.LiveContacts()) names.insert(k.Name);
    bool folder = false;
    for (const auto& f : d.LiveFiles()) folder = folder || f.Name == "Belege";
    return names.contains("Anna") && names.contains("Bernd") && names.contains("Carla") && folder &&
           hasDraft(d, "Vom Desktop") && d.Read.contains("m-offline");
  };
  ASSERT_TRUE(eventually([&] {
    auto r = relayDoc();
    return r && complete(*r);
  })) << log.all();
  // The desktop pulls what the others pushed (F5 wakes its loop).
  auto lastWake = std::chrono::steady_clock::now() - 10s;
  ASSERT_TRUE(eventually([&] {
    if (std::chrono::steady_clock::now() - lastWake > 2s) {
      desk.a->refreshNow();
      lastWake = std::chrono::steady_clock::now();
    }
    auto r = relayDoc();
    return r && !desk.dirty() && desk.doc() == *r;
  })) << log.all();
  auto again = cli({"drafts"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Vom Desktop"), std::string::npos) << again.out;
  const auto final = relayDoc();
  ASSERT_TRUE(final);
  EXPECT_TRUE(complete(*final));
  EXPECT_EQ(desk.doc(), *final);
  auto local = cliLocal();
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->dirty);
  EXPECT_EQ(local->doc, *final);
  desk.quit();
}

// ---- the relay's document with a wrongly typed value ----

// Seals any JSON text the way SealDoc seals a document.
std::string sealText(const PrivateKey& k, const std::string& json) {
  cx1::crypto::PublicKey self{cx1::crypto::PublicBytes(k)};
  auto box = cx1::crypto::EncryptForRecipient(self, base::asBytes(json), {});
  base::Bytes all(box->EphemeralPubkey.begin(), box->EphemeralPubkey.end());
  all.insert(all.end(), box->Sealed.begin(), box->Sealed.end());
  return base::base64Encode(all);
}

// One bad value drops its record only, and an unreadable document does not
// keep mail from arriving: the poll succeeds, the loop stays connected, and
// the next push replaces the document with a sound one.
TEST_F(Durable, BadValuesInTheRelaysDocumentCostOnlyTheirRecord) {
  struct Case {
    const char* name;
    std::string state;
    std::function<void(const core::StateDoc&)> check;
  };
  const std::vector<Case> cases = {
      {"wrong types",
       sealText(alice, R"({"read":{"x":{"x":true},"ok":1},"drafts":[{"id":"a","ts":1.5},{"id":"b","ts":2}],)"
                       R"("contacts":{"k":{"id":"k","ts":3,"name":7},"l":{"id":"l","ts":3,"name":"Lea"}},"spam":"no"})"),
       [](const core::StateDoc& d) {
         EXPECT_TRUE(d.Read.contains("ok"));
         EXPECT_FALSE(d.Read.contains("x"));
         ASSERT_EQ(d.Drafts.size(), 1u);
         EXPECT_EQ(d.Drafts[0].ID, "b");
         EXPECT_FALSE(d.Contacts.contains("k"));
         EXPECT_EQ(d.Contacts.at("l").Name, "Lea");
       }},
      {"not sealed for this key", base::base64Encode(base::randomBytes(200)), [](const core::StateDoc&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Put the document on the relay as another (faulty) device would.
    core::Config c;
    c.Relay = directURL();
    c.Name = "alice";
    auto cl = core::NewClient(c, alice);
    auto cur = cl->State(within(20s));
    ASSERT_TRUE(cur);
    ASSERT_TRUE(cl->PushState(within(20s), cur->Version, tc.state));
    // Mail waits in the inbox.
    core::Config bc;
    bc.Relay = directURL();
    bc.Name = "bob";
    core::ComposeOpts o;
    o.To = "alice";
    o.Subject = std::string("Trotzdem da: ") + tc.name;
    ASSERT_TRUE(core::ComposeAndSend(within(30s), *core::NewClient(bc, bob), bob, o));

    LogCapture log;
    Desktop d(proxy->url(), alice, desktopData);
    EXPECT_EQ(d.a->poll().count(), 60) << log.all();  // connected: the slow pace, no back-off
    bool arrived = false;
    drainMainLoop();
    {
      std::scoped_lock lock(d.a->mu);
      for (const auto& m : d.a->st.mails) arrived = arrived || m->Subject == o.Subject;
    }
    EXPECT_TRUE(arrived) << log.all();
    EXPECT_TRUE(log.has("WARN: ")) << log.all();
    tc.check(d.doc());
    // The loop's retry pushes a sound document over the faulty one.
    EXPECT_EQ(d.a->poll().count(), 60) << log.all();
    auto healed = cl->State(within(20s));
    ASSERT_TRUE(healed);
    auto opened = core::OpenStateDoc(alice, healed->State);
    ASSERT_TRUE(opened && *opened) << (opened ? "" : opened.error().message());
    tc.check(**opened);
    drainMainLoop();
  }
}

}  // namespace
