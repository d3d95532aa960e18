// Faults on the wire: a relay that goes away in the middle of a poll, a push, an
// upload or a download, answers too late, cuts or garbles its answers, answers
// with version conflicts from two devices at once, or claims an absurd manifest
// size. Nothing may crash, the errors must read as the relay client writes them,
// no local change may be lost once the relay is back, and no download may leave
// a file that looks complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/app.h"
#include "base/encoding.h"
#include "base/log.h"
#include "core/chunks.h"
#include "core/drive.h"
#include "core/send.h"
#include "core/sync.h"
#include "tests/core/relay_fakes.h"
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

// ---- a relay at the TCP level ----

// Answers each request with whatever the script returns for it: a complete raw
// HTTP answer, a cut one, or nothing at all (the connection just closes). The
// request body is read by its Content-Length first, so a close is a close in the
// middle of the exchange and not a refused upload.
class RawScript {
 public:
  struct Req {
    std::string method, target, body;
  };
  using Script = std::function<std::string(const Req&)>;

  explicit RawScript(Script s) : script_(std::move(s)) {
    fakes::ignoreSigpipe();
    fd_ = fakes::listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~RawScript() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Req> seen() const {
    std::scoped_lock lock(mu_);
    return seen_;
  }

  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  // Announces the whole body but sends only its first half.
  static std::string cut(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2);
  }

 private:
  void run() {
    while (!stop_) {
      if (!fakes::readable(fd_, 20)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      std::size_t headEnd = std::string::npos, want = 0;
      while (fakes::readable(c, 2000)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl != std::string::npos && cl < headEnd) want = std::stoul(in.substr(cl + 16));
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      }
      Req r;
      auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        r.method = in.substr(0, sp1);
        r.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      if (headEnd != std::string::npos) r.body = in.substr(headEnd + 4);
      {
        std::scoped_lock lock(mu_);
        seen_.push_back(r);
      }
      std::string answer = script_(r);
      if (!answer.empty()) fakes::sendAll(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Req> seen_;
};

std::unique_ptr<core::Client> aliceAt(const std::string& url) {
  core::Config c;
  c.Relay = url;
  c.Name = "alice";
  return std::make_unique<core::Client>(c, fakes::aliceKey());
}

// An inbox page with one genuine mail for alice from the shared vectors.
std::string inboxWithOneMail() {
  auto entry = nlohmann::json::parse(testdata::readText("interop/envelopes/01_plain.inbox.json"));
  return nlohmann::json{{"messages", nlohmann::json::array({entry})}, {"next_seq", entry["seq"]}}.dump();
}

// The answers of a healthy relay for the poll and push endpoints.
std::string healthy(const RawScript::Req& r) {
  if (r.target == "/v1/auth") return RawScript::ok(R"({"token":"tok"})");
  if (r.target.starts_with("/v1/inbox")) return RawScript::ok(inboxWithOneMail());
  if (r.method == "GET" && r.target == "/v1/state") return RawScript::ok(R"({"version":0,"state_b64":""})");
  if (r.method == "PUT" && r.target == "/v1/state") return RawScript::ok(R"({"version":1})");
  if (r.target == "/v1/balance") return RawScript::ok(R"({"balance_msat":5000})");
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

struct Fault {
  const char* name;
  // What the faulty endpoint answers instead of its healthy answer.
  std::function<std::string(const std::string& healthyAnswer)> answer;
  const char* detail;  // part of the error text the client gives
};

std::string bodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

const std::vector<Fault>& faults() {
  static const std::vector<Fault> f = {
      {"gone", [](const std::string&) { return std::string(); }, "Empty reply from server"},
      {"truncated", [](const std::string& h) { return RawScript::cut(bodyOf(h)); }, "transfer closed"},
      {"garbage", [](const std::string&) { return RawScript::ok("<html>502 Bad Gateway</html>"); }, ""},
      {"status500",
       [](const std::string&) {
         return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\nboom");
       },
       "500 boom"},
  };
  return f;
}

// Every endpoint a poll touches, each broken in every way: the poll fails with the
// endpoint's prefix and leaves the cursor, the version, the document and the
// balance as they were, even when the inbox part had already decoded a new mail.
TEST(PollFaults, EveryEndpointEveryFaultLeavesTheStateAlone) {
  struct Endpoint {
    const char* name;
    std::function<bool(const RawScript::Req&)> match;
    const char* prefix;
  };
  const std::vector<Endpoint> endpoints = {
      {"inbox", [](const RawScript::Req& r) { return r.target.starts_with("/v1/inbox"); }, "inbox: "},
      {"state", [](const RawScript::Req& r) { return r.target == "/v1/state"; }, "state: "},
      {"balance", [](const RawScript::Req& r) { return r.target == "/v1/balance"; }, "balance: "},
  };
  for (const auto& ep : endpoints) {
    for (const auto& f : faults()) {
      SCOPED_TRACE(std::string(ep.name) + "/" + f.name);
      RawScript relay([&](const RawScript::Req& r) { return ep.match(r) ? f.answer(healthy(r)) : healthy(r); });
      auto c = aliceAt(relay.url());
      core::SyncState st;
      st.doc.MarkRead("lokal");
      st.stateVersion = 7;
      const core::StateDoc before = st.doc;
      auto r = core::pollOnce(within(20s), *c, fakes::aliceKey(), st);
      ASSERT_FALSE(r);
      const std::string msg = r.error().message();
      EXPECT_TRUE(msg.starts_with(ep.prefix)) << msg;
      EXPECT_NE(msg.find(f.detail), std::string::npos) << msg;
      EXPECT_EQ(st.cursor, 0);
      EXPECT_EQ(st.stateVersion, 7);
      EXPECT_EQ(st.balanceMsat, 0);
      EXPECT_FALSE(st.firstLoad);
      EXPECT_EQ(st.doc, before);
    }
  }
}

// A relay that answers only after the deadline: the poll and the push end with the
// context's error at their deadline and change nothing.
TEST(PollFaults, AnswersPastTheDeadline) {
  fakes::ScriptedServer slow([](const fakes::Seen& s) {
    if (s.target == "/v1/auth") return fakes::Reply{200, R"({"token":"tok"})"};
    return fakes::Reply{200, R"({"messages":[],"next_seq":0})", 3s};
  });
  auto c = aliceAt(slow.url());
  core::SyncState st;
  auto r = core::pollOnce(within(1s), *c, fakes::aliceKey(), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inbox: Get \"" + slow.url() + "/v1/inbox?after=0&limit=1000\": context deadline exceeded");
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  EXPECT_EQ(st.cursor, 0);

  LogCapture log;
  st.doc.MarkRead("m1");
  EXPECT_FALSE(core::doPush(within(1s), *c, fakes::aliceKey(), st));
  EXPECT_TRUE(log.has("push error: Put \"" + slow.url() + "/v1/state\": context deadline exceeded")) << log.all();
  EXPECT_EQ(st.stateVersion, 0);
}

// The push broken in every way: false, the client's text in the log, the version
// untouched; the same document goes up once the relay is healthy again.
TEST(PushFaults, EveryFaultIsLoggedAndTheNextPushCarriesTheChange) {
  for (const auto& f : faults()) {
    SCOPED_TRACE(f.name);
    std::atomic<bool> broken{true};
    RawScript relay([&](const RawScript::Req& r) {
      if (broken && r.method == "PUT") return f.answer(healthy(r));
      return healthy(r);
    });
    auto c = aliceAt(relay.url());
    core::SyncState st;
    st.doc.MarkRead("geaendert");
    LogCapture log;
    EXPECT_FALSE(core::doPush(within(20s), *c, fakes::aliceKey(), st));
    EXPECT_TRUE(log.has("push error: ")) << log.all();
    EXPECT_NE(log.all().find(f.detail), std::string::npos) << log.all();
    EXPECT_EQ(st.stateVersion, 0);

    broken = false;
    EXPECT_TRUE(core::doPush(within(20s), *c, fakes::aliceKey(), st));
    EXPECT_EQ(st.stateVersion, 1);
    auto puts = relay.seen();
    std::erase_if(puts, [](const RawScript::Req& r) { return r.method != "PUT"; });
    ASSERT_FALSE(puts.empty());
    auto sent = nlohmann::json::parse(puts.back().body);
    auto blob = base::base64Decode(sent["state_b64"].get<std::string>());
    ASSERT_TRUE(blob);
    auto doc = core::OpenStateDoc(fakes::aliceKey(), *blob);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->Read.count("geaendert"), 1u);
  }
}

// ---- drive transfers cut off by the relay ----

// A drive held by a scripted relay: blobs live in a map, one request can be
// broken by the test.
struct DriveRelay {
  std::mutex mu;
  std::map<std::string, std::string> blobs;  // sha hex -> content
  std::function<bool(const RawScript::Req&, int n)> breakIf;  // n counts blob requests
  int blobRequests = 0;
  std::string fault = "gone";

  RawScript srv{[this](const RawScript::Req& r) { return answer(r); }};

  std::string answer(const RawScript::Req& r) {
    std::scoped_lock lock(mu);
    if (r.target == "/v1/auth") return RawScript::ok(R"({"token":"tok"})");
    if (!r.target.starts_with("/v1/blob")) return healthy(r);
    int n = ++blobRequests;
    std::string good;
    if (r.method == "DELETE") {
      auto sha = nlohmann::json::parse(r.body).at("sha").get<std::string>();
      return blobs.erase(sha) ? RawScript::ok("{}")
                              : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (r.method == "POST") {
      auto sha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(r.body)));
      good = RawScript::ok(R"({"sha256_hex":")" + sha + "\"}");
      if (!(breakIf && breakIf(r, n))) blobs[sha] = r.body;
    } else {
      auto it = blobs.find(r.target.substr(r.target.rfind('/') + 1));
      good = it == blobs.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                                     "\r\nConnection: close\r\n\r\n" + it->second;
    }
    if (breakIf && breakIf(r, n)) return fault == "gone" ? std::string() : RawScript::cut(bodyOf(good));
    return good;
  }
};

TEST(DriveFaults, UploadCutOffRecordsNothing) {
  for (const char* fault : {"gone", "truncated"}) {
    for (int failAt : {1, 3, 4}) {  // first chunk, last chunk, the manifest
      SCOPED_TRACE(std::string(fault) + " at blob request " + std::to_string(failAt));
      DriveRelay relay;
      relay.fault = fault;
      relay.breakIf = [failAt](const RawScript::Req&, int n) { return n == failAt; };
      auto c = aliceAt(relay.srv.url());
      core::StateDoc doc = core::EmptyDoc();
      std::mutex docMu;
      base::Bytes data = base::randomBytes(2 * core::ChunkSize + 10);  // three chunks
      auto r = core::UploadFile(within(30s), *c, fakes::aliceKey(), doc, docMu, data, "bild.raw",
                                "application/octet-stream", "");
      ASSERT_FALSE(r);
      // "drive upload "NAME" #I: …" for a chunk, "drive manifest "NAME": …" for the manifest.
      EXPECT_NE(r.error().message().find("\"bild.raw\""), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find(": blob upload: Post \"" + relay.srv.url() + "/v1/blob?kind=drive\": "),
                std::string::npos)
          << r.error().message();
      EXPECT_TRUE(doc.LiveFiles().empty());
      // The chunks that did arrive are taken back.
      std::scoped_lock lock(relay.mu);
      EXPECT_TRUE(relay.blobs.empty()) << relay.blobs.size() << " blobs left";
    }
  }
}

TEST(DriveFaults, DownloadCutOffReturnsNoData) {
  for (const char* fault : {"gone", "truncated"}) {
    for (int failAt : {1, 2, 4}) {  // the manifest, the first chunk, the last chunk
      SCOPED_TRACE(std::string(fault) + " at download request " + std::to_string(failAt));
      DriveRelay relay;
      auto c = aliceAt(relay.srv.url());
      core::StateDoc doc = core::EmptyDoc();
      std::mutex docMu;
      base::Bytes data = base::randomBytes(2 * core::ChunkSize + 10);
      auto up = core::UploadFile(within(30s), *c, fakes::aliceKey(), doc, docMu, data, "bild.raw",
                                 "application/octet-stream", "");
      ASSERT_TRUE(up) << up.error().message();
      {
        std::scoped_lock lock(relay.mu);
        relay.fault = fault;
        const int base = relay.blobRequests;
        relay.breakIf = [base, failAt](const RawScript::Req& r, int n) { return r.method == "GET" && n == base + failAt; };
      }
      auto down = core::DownloadFile(within(30s), *c, fakes::aliceKey(), doc, docMu, up->ID);
      ASSERT_FALSE(down);
      EXPECT_TRUE(down.error().message().starts_with("Get \"" + relay.srv.url() + "/v1/blob/"))
          << down.error().message();
      // Healthy again: the same file comes back whole.
      {
        std::scoped_lock lock(relay.mu);
        relay.breakIf = {};
      }
      auto again = core::DownloadFile(within(30s), *c, fakes::aliceKey(), doc, docMu, up->ID);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, data);
    }
  }
}

// A manifest claiming sizes no drive file can have is refused before memory is
// reserved for it.
TEST(DriveFaults, HugeManifestSizeIsRefused) {
  struct Case {
    const char* name;
    std::int64_t size;
    int chunks;
    const char* text;
  };
  const Case cases[] = {
      {"size", std::int64_t{1} << 62, 1, "size 4611686018427387904 exceeds"},
      {"max", std::numeric_limits<std::int64_t>::max(), 1, "size 9223372036854775807 exceeds"},
      {"chunks", 100, 2050, "chunks exceed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DriveRelay relay;
    core::Manifest m;
    m.Size = tc.size;
    for (int i = 0; i < tc.chunks; ++i) m.Chunks.push_back(std::string(64, 'a'));
    auto text = core::ManifestBytes(m);
    ASSERT_TRUE(text);
    const std::string msha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(*text)));
    relay.blobs[msha] = *text;
    core::StateDoc doc = core::EmptyDoc();
    core::DriveEntry e;
    e.ID = "0123456789abcdef";
    e.Kind = "f";
    e.Name = "riesig";
    e.Msha = msha;
    doc.SaveFile(e);
    std::mutex docMu;
    auto c = aliceAt(relay.srv.url());
    auto r = core::DownloadFile(within(30s), *c, fakes::aliceKey(), doc, docMu, e.ID);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(tc.text), std::string::npos) << r.error().message();
    EXPECT_EQ(relay.blobRequests, 1);  // no chunk was asked for
  }
}

// ---- the real relay, stopped and started again ----

class RealRelay : public ::testing::Test {
 protected:
  RealRelay() : alice(key("alice.pem")), bob(key("bob.pem")), db(dir.path() + "/relay.db") {}
  void SetUp() override {
    start("127.0.0.1:0");
    port = proc->port();
    for (auto [name, k] : {std::pair{"alice", &alice}, {"bob", &bob}}) {
      auto o = testrelay::relayCmd({"account", "add", name, "--pubkey", pubHex(*k), "--balance-sats", "1000",
                                    "--postage-sats", "10", "--db", db});
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }
  void start(const std::string& listen) { proc = std::make_unique<testrelay::RelayProcess>(db, std::vector<std::string>{}, listen); }
  void stop() { proc.reset(); }
  // Back on the same port, so clients made before keep working.
  void restart() { start("127.0.0.1:" + std::to_string(port)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<core::Client> client(const std::string& name, const PrivateKey& k) {
    core::Config c;
    c.Relay = url();
    c.Name = name;
    return core::NewClient(c, k);
  }
  // The state document the relay holds for alice, opened.
  core::StateDoc relayDoc() {
    auto c = client("alice", alice);
    auto s = c->State(within(20s));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    auto d = core::OpenStateDoc(alice, s->State);
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : core::StateDoc{};
  }

  testrelay::TempDir dir;
  PrivateKey alice, bob;
  std::string db;
  std::unique_ptr<testrelay::RelayProcess> proc;
  int port = 0;
};

// The relay goes away between polls and pushes: the changes made meanwhile reach
// it once it is back, and mail sent before it went away is fetched then.
TEST_F(RealRelay, ChangesMadeWhileTheRelayIsGoneArriveLater) {
  auto c = client("alice", alice);
  core::SyncState st;
  ASSERT_TRUE(core::pollOnce(within(20s), *c, alice, st));
  {
    auto b = client("bob", bob);
    core::ComposeOpts o;
    o.To = "alice";
    o.Subject = "Vorher";
    o.Body = "x";
    ASSERT_TRUE(core::ComposeAndSend(within(20s), *b, bob, o));
  }
  stop();

  LogCapture log;
  auto polled = core::pollOnce(within(20s), *c, alice, st);
  ASSERT_FALSE(polled);
  EXPECT_TRUE(polled.error().message().starts_with("inbox: Get \"" + url() + "/v1/inbox?after=0&limit=1000\": "))
      << polled.error().message();
  {
    std::scoped_lock lock(st.mu);
    st.doc.MarkRead("offline-1");
    core::Draft d;
    d.ID = "entwurf";
    d.Subject = "offline geschrieben";
    st.doc.SaveDraft(d);
  }
  EXPECT_FALSE(core::doPush(within(20s), *c, alice, st));
  EXPECT_TRUE(log.has("push error: Put \"" + url() + "/v1/state\": ")) << log.all();

  restart();
  auto back = core::pollOnce(within(20s), *c, alice, st);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->fresh.size(), 1u);
  EXPECT_EQ(back->fresh[0]->Subject, "Vorher");
  ASSERT_TRUE(core::doPush(within(20s), *c, alice, st));
  auto held = relayDoc();
  EXPECT_EQ(held.Read.count("offline-1"), 1u);
  ASSERT_EQ(held.LiveDrafts().size(), 1u);
  EXPECT_EQ(held.LiveDrafts()[0].Subject, "offline geschrieben");
}

// Two devices of one account change and push as fast as they can: every push
// after the first conflicts with the other device's. When both are done, the
// relay's document holds every change of both.
TEST_F(RealRelay, ConflictStormFromTwoDevicesLosesNothing) {
  constexpr int kChanges = 25;
  auto device = [&](const std::string& tag) {
    auto c = client("alice", alice);
    core::SyncState st;
    EXPECT_TRUE(core::pollOnce(within(20s), *c, alice, st));
    for (int i = 0; i < kChanges; ++i) {
      {
        std::scoped_lock lock(st.mu);
        st.doc.MarkRead(tag + std::to_string(i));
      }
      (void)core::doPush(within(20s), *c, alice, st);  // may give up after three conflicts
    }
    // The app pushes again after every change and poll; until the relay took it.
    bool pushed = false;
    for (int i = 0; i < 50 && !pushed; ++i) pushed = core::doPush(within(20s), *c, alice, st);
    EXPECT_TRUE(pushed) << tag;
  };
  LogCapture log;
  std::thread a([&] { device("a"); });
  std::thread b([&] { device("b"); });
  a.join();
  b.join();
  EXPECT_TRUE(log.has("push conflict (attempt 1), pulling & merging…")) << "no conflict happened";
  auto held = relayDoc();
  for (const char* tag : {"a", "b"})
    for (int i = 0; i < kChanges; ++i) EXPECT_EQ(held.Read.count(tag + std::to_string(i)), 1u) << tag << i;
}

// tovra-cli's drive get when the relay fails in the middle of the download: an
// error, and no file under the target name.
TEST_F(RealRelay, CliDriveGetCutOffWritesNoFile) {
  core::Config cfg;
  cfg.Relay = url();
  cfg.Name = "alice";
  cfg.Keyfile = testdata::path("interop/keys/alice.pem");
  cfg.path = dir.path() + "/alice.json";
  ASSERT_TRUE(cfg.Save());
  const std::string src = dir.path() + "/quelle.bin";
  base::Bytes data = base::randomBytes(2 * core::ChunkSize + 5);
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
  auto put = testproc::run({kCli, "--config", cfg.path, "drive", "put", src});
  ASSERT_EQ(put.status, 0) << put.err;
  std::string id = put.out.substr(0, put.out.find('\n'));

  // The last chunk disappears from the relay's blob store: the manifest and the
  // first chunks still come, then the download fails.
  core::StateDoc doc = relayDoc();
  ASSERT_EQ(doc.Files.count(id), 1u);
  auto c = client("alice", alice);
  auto manifest = c->Blob(within(20s), doc.Files[id].Msha);
  ASSERT_TRUE(manifest);
  auto m = core::ParseManifest(*manifest);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Chunks.size(), 3u);
  ASSERT_TRUE(std::filesystem::remove(db + ".blobs/" + m->Chunks.back()));

  const std::string out = dir.path() + "/ziel.bin";
  auto get = testproc::run({kCli, "--config", cfg.path, "drive", "get", id, out});
  EXPECT_NE(get.status, 0);
  EXPECT_NE(get.err.find("/v1/blob/" + m->Chunks.back()), std::string::npos) << get.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

// ---- the app's own loop against a relay that goes away ----

TEST_F(RealRelay, AppBacksOffWhileTheRelayIsGoneAndPushesItsChangeAfterwards) {
  static core::Config cfg;
  cfg.Relay = url();
  cfg.Name = "alice";
  auto a = std::make_unique<app::App>();
  a->cfg = &cfg;
  a->priv = alice;
  a->api = core::NewClient(cfg, alice);
  a->cache = core::NewCache(nullptr);
  EXPECT_EQ(a->poll().count(), 60);

  stop();
  LogCapture log;
  EXPECT_EQ(a->poll().count(), 10);
  EXPECT_EQ(a->poll().count(), 20);
  EXPECT_TRUE(log.has("sync-fehler: inbox: Get \"" + url() + "/v1/inbox?after=0&limit=1000\": ")) << log.all();
  EXPECT_TRUE(log.has("— erneuter Versuch in 20s")) << log.all();
  {
    std::scoped_lock lock(a->mu);
    a->st.doc.MarkRead("im-zug-gelesen");
  }
  a->doPush();
  EXPECT_TRUE(log.has("push error: ")) << log.all();

  restart();
  EXPECT_EQ(a->poll().count(), 60);
  a->doPush();
  EXPECT_EQ(relayDoc().Read.count("im-zug-gelesen"), 1u);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
