// Clients that try to put the relay out of action: slow and silent connections,
// bodies without a length, floods of headers, kills during uploads, a balance at
// its cap. The relay keeps serving everyone else, holds no memory for them and
// stops on SIGTERM whatever they do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/relay/harness.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOctets = "application/octet-stream";

// A TCP connection to the relay from the given loopback address (the whole of
// 127.0.0.0/8 is loopback, so tests can play several client addresses).
int connectFrom(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True once the relay has closed the connection (end of stream or reset);
// waits at most `wait`. Answer bytes before the end are read and dropped.
bool closedByRelay(int fd, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (r <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

// The status of the answer to what was sent on fd, read while the connection
// stays open on our side (-1: no answer within `wait`).
int statusOf(int fd, std::chrono::milliseconds wait = 30s) {
  std::string answer;
  char buf[4096];
  const auto until = Clock::now() + wait;
  while (answer.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// Resident memory of a process in kB, from /proc/PID/status.
std::int64_t residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().filename().string());
  return out;
}

// Writes one more header line to each connection every `every` until stopped:
// a client that is always about to finish its request head.
class Trickler {
 public:
  Trickler(std::vector<int> fds, std::chrono::milliseconds every) : fds_(std::move(fds)) {
    thread_ = std::thread([this, every] {
      while (!stop_) {
        for (int fd : fds_) (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, every, [&] { return stop_.load(); });
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Connections that have sent the start of a request head, from the given addresses.
std::vector<int> slowHeads(int port, const std::vector<std::string>& sources, int perSource) {
  std::vector<int> fds;
  for (const auto& src : sources) {
    for (int i = 0; i < perSource; ++i) {
      int fd = connectFrom(src, port);
      if (fd < 0) continue;
      (void)sendAll(fd, "GET /v1/balance HTTP/1.1\r\nHost: x\r\n");
      fds.push_back(fd);
    }
  }
  return fds;
}

using RelayHostile = RelayTest;

TEST_F(RelayHostile, SlowClientsDoNotStarveOthers) {
  // 200 connections that trickle a header line every two seconds, from four
  // addresses (each below the per-address cap, so the relay holds them all).
  Trickler slow(slowHeads(port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 50), 2s);
  ASSERT_EQ(slow.fds().size(), 200u);

  // Meanwhile a normal client logs in, reads its balance and inbox, each time on
  // a new connection and on a kept-alive one.
  Api kept = login(port(), "bob", bob);
  kept.raw().set_read_timeout(10, 0);
  Clock::duration worst{};
  int requests = 0, failed = 0;
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    auto timed = [&](auto&& call) {
      auto t0 = Clock::now();
      int status = call();
      worst = std::max(worst, Clock::now() - t0);
      ++requests;
      if (status != 200) ++failed;
    };
    timed([&] {
      Api fresh(port());
      fresh.raw().set_read_timeout(10, 0);
      return fresh.post("/v1/auth", loginBody("alice", alice, pubHex(alice))).status;
    });
    timed([&] { return kept.get("/v1/balance").status; });
    timed([&] { return kept.get("/v1/inbox?after=0&limit=10").status; });
  }
  EXPECT_EQ(failed, 0) << "of " << requests;
  EXPECT_GE(requests, 9);
  EXPECT_LT(worst, 2s) << "slowest normal request took "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";

  // The slow connections were held, not dropped: their requests are not complete.
  int open = 0;
  for (int fd : slow.fds()) open += closedByRelay(fd, 0ms) ? 0 : 1;
  EXPECT_EQ(open, 200);
}

class RelayPerAddress : public RelayTest {
  std::vector<std::string> serveArgs() const override { return {"--conns-per-ip", "8", "--idle-timeout", "120"}; }
};

TEST_F(RelayPerAddress, ConnectionsOfOneAddressAreCapped) {
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) fds.push_back(connectFrom("127.0.0.9", port()));
  std::vector<bool> closed(fds.size());
  auto count = [&] { return std::count(closed.begin(), closed.end(), true); };
  for (auto until = Clock::now() + 10s; count() < 4 && Clock::now() < until;)
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!closed[i]) closed[i] = closedByRelay(fds[i], 10ms);
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (!closed[i]) closed[i] = closedByRelay(fds[i], 200ms);
  EXPECT_EQ(count(), 4) << "the relay keeps 8 connections of 127.0.0.9 and closes the rest";
  // Another address is served as before.
  EXPECT_EQ(login(port(), "bob", bob).balanceMsat(), 100000);
  for (int fd : fds) close(fd);
}

class RelayDeadlines : public RelayTest {
  std::vector<std::string> serveArgs() const override {
    return {"--request-timeout", "2", "--idle-timeout", "1"};
  }
};

TEST_F(RelayDeadlines, TricklingAndIdleConnectionsAreClosed) {
  // A client that keeps sending but never finishes its request is cut at the
  // request deadline, though it is never idle for long.
  const auto t0 = Clock::now();
  Trickler trickle(slowHeads(port(), {"127.0.0.1"}, 1), 200ms);
  ASSERT_EQ(trickle.fds().size(), 1u);
  EXPECT_TRUE(closedByRelay(trickle.fds()[0], 30s));
  EXPECT_GE(Clock::now() - t0, 1500ms) << "cut before its deadline";

  // A connection that sends nothing, and one kept alive after its answer, are
  // closed once idle.
  int silent = connectFrom("127.0.0.1", port());
  int kept = connectFrom("127.0.0.1", port());
  ASSERT_TRUE(sendAll(kept, "GET /v1/balance HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(kept), 401);
  EXPECT_TRUE(closedByRelay(silent, 30s));
  EXPECT_TRUE(closedByRelay(kept, 30s));
  close(silent);
  close(kept);

  // A request that arrives in pieces within its deadline is served.
  Api api = login(port(), "bob", bob);
  int fd = connectFrom("127.0.0.1", port());
  ASSERT_TRUE(sendAll(fd, "GET /v1/balance HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(sendAll(fd, "Authorization: Bearer " + api.token + "\r\n\r\n"));
  EXPECT_EQ(statusOf(fd), 200);
  close(fd);
}

TEST_F(RelayHostile, BodiesWithoutALengthAreRefusedAtOnce) {
  Api api = login(port(), "bob", bob);
  const std::string auth = "Authorization: Bearer " + api.token + "\r\n";
  const std::int64_t before = residentKB(relay->pid());
  ASSERT_GT(before, 0);

  // A body with no length at all, sent for as long as the relay reads it (up to
  // 256 MiB): the relay answers 411 without waiting for its end.
  {
    int fd = connectFrom("127.0.0.1", port());
    ASSERT_TRUE(sendAll(fd, "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const std::string chunk(64 << 10, 'x');
      for (int i = 0; i < 4096 && !done; ++i)
        if (!sendAll(fd, chunk)) break;
    });
    EXPECT_EQ(statusOf(fd), 411);
    done = true;
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
  }

  struct Case {
    std::string what, head;
    int status;
  } cases[] = {
      {"chunked", "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"chunked, blank before the colon",
       "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding : chunked\r\n\r\n", 400},
      {"chunked, blank before the colon, with a length",
       "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 5\r\nTransfer-Encoding : chunked\r\n\r\n",
       400},
      {"coded then chunked", "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth + "transfer-encoding: gzip, chunked\r\n\r\n",
       411},
      {"state without length", "PUT /v1/state HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 411},
      {"delete without length", "DELETE /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 411},
      {"login without length", "POST /v1/auth HTTP/1.1\r\nHost: x\r\n\r\n", 411},
      {"two lengths", "POST /v1/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 200\r\n\r\n", 400},
      // Past the route's cap, refused before any of the body is sent.
      {"login of 10 MB", "POST /v1/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\nExpect: 100-continue\r\n\r\n",
       413},
      {"state of 1 GB", "PUT /v1/state HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 1000000000\r\n\r\n", 413},
      {"blob past --max-blob", "POST /v1/blob HTTP/1.1\r\nHost: x\r\n" + auth +
                                   "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    int fd = connectFrom("127.0.0.1", port());
    ASSERT_TRUE(sendAll(fd, c.head)) << c.what;
    EXPECT_EQ(statusOf(fd), c.status) << c.what;
    close(fd);
  }

  // Nothing was stored or kept, and the relay still serves.
  EXPECT_TRUE(std::filesystem::is_empty(db + ".blobs"));
  EXPECT_EQ(api.balanceMsat(), 100000);
  const std::int64_t after = residentKB(relay->pid());
  EXPECT_LT(after - before, 10 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
}

TEST_F(RelayHostile, AMillionHeadersAreRefusedWithoutMemoryGrowth) {
  const std::int64_t before = residentKB(relay->pid());
  ASSERT_GT(before, 0);
  int fd = connectFrom("127.0.0.1", port());
  ASSERT_TRUE(sendAll(fd, "GET /v1/balance HTTP/1.1\r\nHost: x\r\n"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < 1000000 && !done; ++i) {
      batch += "X-Filler-" + std::to_string(i) + ": y\r\n";
      if (batch.size() >= (64 << 10)) {
        if (!sendAll(fd, batch)) return;  // the relay has answered and closed
        batch.clear();
      }
    }
    (void)sendAll(fd, batch + "\r\n");
  });
  EXPECT_EQ(statusOf(fd), 431);
  done = true;
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);

  // Fewer headers than fill a connection's memory, but more than a request may
  // carry, are refused by count.
  std::string head = "GET /v1/balance HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 150; ++i) head += "X-H" + std::to_string(i) + ": y\r\n";
  fd = connectFrom("127.0.0.1", port());
  ASSERT_TRUE(sendAll(fd, head + "\r\n"));
  EXPECT_EQ(statusOf(fd), 431);
  close(fd);

  // So is a request line longer than any the API uses.
  fd = connectFrom("127.0.0.1", port());
  ASSERT_TRUE(sendAll(fd, "GET /v1/profile/" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(fd), 414);
  close(fd);

  EXPECT_EQ(login(port(), "bob", bob).balanceMsat(), 100000);
  const std::int64_t after = residentKB(relay->pid());
  EXPECT_LT(after - before, 10 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
}

TEST_F(RelayHostile, SigtermStopsTheRelayWhateverClientsDo) {
  Api api = login(port(), "bob", bob);
  Trickler slow(slowHeads(port(), {"127.0.0.2", "127.0.0.3"}, 25), 100ms);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connectFrom("127.0.0.4", port()));
  // An upload stopped half-way through its body.
  int upload = connectFrom("127.0.0.1", port());
  ASSERT_TRUE(sendAll(upload, "POST /v1/blob HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + api.token +
                                  "\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x')));
  std::this_thread::sleep_for(300ms);

  const auto t0 = Clock::now();
  int status = -1;
  EXPECT_TRUE(relay->StopWithin(5s, &status)) << "still running 5 s after SIGTERM";
  EXPECT_EQ(status, 0);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_NE(relay->log().find("relay stopped"), std::string::npos) << relay->log();
  for (int fd : idle) close(fd);
  close(upload);
  EXPECT_TRUE(std::filesystem::is_empty(db + ".blobs")) << "the unfinished upload was stored";
}

TEST_F(RelayHostile, AKillDuringUploadsLeavesNoTemporaryFile) {
  const std::string blobDir = db + ".blobs";
  std::mutex mu;
  std::map<std::string, std::string> stored;  // digest -> bytes, for every upload answered 200
  std::atomic<bool> stop{false};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 4; ++t) {
    uploaders.emplace_back([&] {
      Api api = login(port(), "bob", bob);
      api.raw().set_read_timeout(10, 0);
      while (!stop) {
        std::string data = base::toString(base::randomBytes(256 << 10));
        Reply r = api.post("/v1/blob", data, kOctets);
        if (r.status != 200) return;  // the relay is gone
        std::lock_guard lock(mu);
        stored[r.json()["sha256_hex"].get<std::string>()] = std::move(data);
      }
    });
  }
  // Wait until uploads are under way, then kill the relay in the middle of them.
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (stored.size() >= 8) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  relay->Kill();
  stop = true;
  for (auto& t : uploaders) t.join();
  ASSERT_GE(stored.size(), 8u);
  // Whatever the kill caught half-written, plus one an earlier crash left.
  std::ofstream(blobDir + "/.tmp-00112233deadbeef") << "half a blob";
  ASSERT_FALSE(tempFiles(blobDir).empty());

  relay = std::make_unique<RelayProcess>(db);
  EXPECT_EQ(tempFiles(blobDir), std::vector<std::string>{});
  EXPECT_NE(relay->log().find("temporary file(s) of interrupted uploads"), std::string::npos);
  Api api = login(port(), "alice", alice);
  for (const auto& [sha, data] : stored) {
    Reply r = api.get("/v1/blob/" + sha);
    EXPECT_EQ(r.status, 200) << sha;
    EXPECT_TRUE(r.body == data) << sha;
  }
}

TEST_F(RelayHostile, DatabaseAndBlobsAreOwnerOnly) {
  // As an older relay left it: a world-readable database.
  ASSERT_EQ(relay->Stop(), 0);
  ASSERT_EQ(chmod(db.c_str(), 0644), 0);
  const mode_t old = umask(022);
  relay = std::make_unique<RelayProcess>(db);
  umask(old);

  Api api = login(port(), "bob", bob);
  ASSERT_EQ(api.post("/v1/blob", "plain blob", kOctets).status, 200);
  ASSERT_EQ(api.post("/v1/blob?kind=drive", "drive blob", kOctets).status, 200);
  ASSERT_EQ(api.put("/v1/state", R"({"expect_version":0,"state_b64":"AAAA"})").status, 200);

  auto mode = [](const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db + suffix), 0600) << "relay.db" << suffix;
  EXPECT_EQ(mode(db + ".blobs"), 0700);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(db + ".blobs")) {
    EXPECT_EQ(mode(e.path().string()), 0600) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2);

  // A database the admin command creates is owner-only from the start.
  const std::string fresh = dir.path() + "/fresh.db";
  const mode_t old2 = umask(022);
  auto o = relayCmd({"account", "add", "dora", "--pubkey", pubHex(carol), "--db", fresh});
  umask(old2);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(mode(fresh), 0600);
}

TEST_F(RelayHostile, PostageThatWouldOverflowTheRecipientIsRefusedAndNothingBooked) {
  // carol's balance is at the cap every balance must stay below.
  addAccount("carol", carol, {"--balance-sats", "2100000000000000"});
  Api bobApi = login(port(), "bob", bob);
  Api carolApi = login(port(), "carol", carol);
  const auto bobRows = bobApi.get("/v1/statement?fmt=json").json()["zeilen"];
  const auto carolRows = carolApi.get("/v1/statement?fmt=json").json()["zeilen"];

  Reply r = bobApi.post("/v1/send?to=carol", makeEnvelope(bob, cx1::crypto::PublicBytes(carol)), kOctets);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("limit"), std::string::npos) << r.body;

  EXPECT_EQ(bobApi.balanceMsat(), 100000);
  EXPECT_EQ(carolApi.balanceMsat(), 2100000000000000LL * 1000);
  EXPECT_EQ(bobApi.get("/v1/statement?fmt=json").json()["zeilen"], bobRows);
  EXPECT_EQ(carolApi.get("/v1/statement?fmt=json").json()["zeilen"], carolRows);
  EXPECT_EQ(carolApi.get("/v1/inbox?after=0&limit=10").json()["messages"].size(), 0u);
  // The relay goes on: the same mail to alice is delivered and charged.
  EXPECT_EQ(bobApi.post("/v1/send?to=alice", makeEnvelope(bob, cx1::crypto::PublicBytes(alice)), kOctets).status,
            202);
  EXPECT_EQ(bobApi.balanceMsat(), 90000);
}

TEST_F(RelayHostile, ClientTextInTheLogIsCutAndQuoted) {
  std::string address(8 << 10, 'A');
  address += "\n";
  Api api(port());
  Reply r = api.post("/v1/auth", loginBody(address, alice, pubHex(alice)));
  EXPECT_EQ(r.status, 401);
  ASSERT_EQ(relay->Stop(), 0);
  const std::string log = relay->log();
  auto at = log.find("login refused for ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_LT(line.size(), 400u) << line;
  EXPECT_TRUE(line.starts_with("login refused for \"" + std::string(200, 'A') + "\"… (8193 bytes)")) << line;
}

}  // namespace
}  // namespace relaytest
