#pragma once
// Stand-ins for the relay's side of the wire: a scripted HTTP server that records
// every request, a raw TCP listener for broken connections, and a tiny SOCKS5
// proxy that records what it was asked to connect to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "core/client.h"
#include "tests/testdata.h"

namespace fakes {

inline void ignoreSigpipe() {
  static std::once_flag once;
  // Peers that hang up mid-answer must not kill the test process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  std::string peer;  // address:port of the client's connection

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// cpp-httplib checks each request line against a function-local static set that
// the first request fills. Its threads skip the guard with an inline load the
// thread sanitizer cannot see, so a second worker reading the set looks like a
// race with the first. Filling it once here, on a server whose threads are all
// joined before any scripted server starts, orders it before every later use.
inline void warmUpHttplib() {
  static const bool done = [] {
    httplib::Server svr;
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    std::thread t([&] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client("127.0.0.1", port).Get("/");
    svr.stop();
    t.join();
    return true;
  }();
  (void)done;
}

// Answers from a queue of replies first, then from a script function.
class ScriptedServer {
 public:
  using Script = std::function<Reply(const Seen&)>;

  explicit ScriptedServer(Script script = {}) : script_(std::move(script)) {
    ignoreSigpipe();
    warmUpHttplib();
    svr_.set_keep_alive_max_count(1000);
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    svr_.Get(".*", h);
    svr_.Post(".*", h);
    svr_.Put(".*", h);
    svr_.Delete(".*", h);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("scripted server: bind failed");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void push(Reply r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
  }
  void setScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Distinct client connections that carried a request.
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    std::set<std::string> peers;
    for (const auto& s : seen_) peers.insert(s.peer);
    return peers.size();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method, req.target, req.body, req.headers, req.remote_addr + ":" + std::to_string(req.remote_port)};
    Reply reply;
    {
      std::unique_lock lock(mu_);
      seen_.push_back(s);
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else if (script_) {
        reply = script_(s);
      } else {
        reply = Reply{500, "no scripted reply"};
      }
      if (reply.delay.count() > 0) cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    res.set_content(reply.body, "application/json");
  }

  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  Script script_;
  std::vector<Seen> seen_;
};

// A loopback listening socket on a free port.
inline int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits up to `ms` for fd to become readable; false on time-out.
inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

inline bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Accepts connections, reads the request head and then either closes at once
// (empty answer) or writes the raw answer and closes.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    ignoreSigpipe();
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      if (!readable(fd_, 20)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      accepted_++;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && readable(c, 2000)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!answer_.empty()) sendAll(c, answer_.data(), answer_.size());
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// SOCKS5 without authentication, CONNECT only. Every destination is served by
// 127.0.0.1:targetPort, which is how a proxy that resolves names itself looks
// from the client's side.
class Socks5Proxy {
 public:
  struct Ask {
    int atyp = 0;  // 1 IPv4, 3 domain name, 4 IPv6
    std::string host;
    int port = 0;
  };

  explicit Socks5Proxy(int targetPort) : target_(targetPort) {
    ignoreSigpipe();
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Socks5Proxy() {
    stop_ = true;
    thread_.join();
    for (auto& t : sessions_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<Ask> asks() const {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  static bool readFull(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      if (!readable(fd, 2000)) return false;
      ssize_t r = ::recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  void run() {
    while (!stop_) {
      if (!readable(fd_, 20)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) sessions_.emplace_back([this, c] { session(c); });
    }
  }

  void session(int c) {
    unsigned char hello[2];
    unsigned char methods[255];
    if (readFull(c, hello, 2) && hello[0] == 5 && readFull(c, methods, hello[1])) {
      const unsigned char choose[2] = {5, 0};
      sendAll(c, reinterpret_cast<const char*>(choose), 2);
      unsigned char req[4];
      Ask ask;
      bool ok = readFull(c, req, 4) && req[0] == 5 && req[1] == 1;
      if (ok) {
        ask.atyp = req[3];
        if (req[3] == 1 || req[3] == 4) {
          unsigned char addr[16];
          std::size_t n = req[3] == 1 ? 4 : 16;
          ok = readFull(c, addr, n);
          char text[INET6_ADDRSTRLEN] = {};
          if (ok) ::inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, addr, text, sizeof text);
          ask.host = text;
        } else if (req[3] == 3) {
          unsigned char len = 0;
          ok = readFull(c, &len, 1);
          ask.host.resize(len);
          ok = ok && readFull(c, ask.host.data(), len);
        } else {
          ok = false;
        }
        unsigned char port[2];
        ok = ok && readFull(c, port, 2);
        ask.port = port[0] << 8 | port[1];
      }
      if (ok) {
        {
          std::lock_guard lock(mu_);
          asks_.push_back(ask);
        }
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        bool connected = ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const unsigned char reply[10] = {5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
        sendAll(c, reinterpret_cast<const char*>(reply), sizeof reply);
        if (connected) pipe(c, up);
        ::close(up);
      }
    }
    ::close(c);
  }

  void pipe(int a, int b) {
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(i == 0 ? b : a, buf, static_cast<std::size_t>(n))) return;
      }
    }
  }

  int target_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;  // touched only by the accept thread until it is joined
  mutable std::mutex mu_;
  std::vector<Ask> asks_;
};

}  // namespace fakes

// ---- client set-up shared by the relay client tests ----
namespace fakes {

// The interop key of "alice", so the login body can be compared with the one an
// independent implementation produced.
inline const cx1::crypto::PrivateKey& aliceKey() {
  static const cx1::crypto::PrivateKey key = [] {
    auto k = core::LoadKeyFile(testdata::path("interop/keys/alice.pem"), "");
    if (!k) throw std::runtime_error(k.error().message());
    return *k;
  }();
  return key;
}

inline std::unique_ptr<core::Client> client(const std::string& relay, const std::string& torSocks = "") {
  core::Config cfg;
  cfg.Relay = relay;
  cfg.Name = "alice";
  cfg.TorSocks = torSocks;
  return std::make_unique<core::Client>(cfg, aliceKey());
}

inline base::Context bg() { return base::Context::background(); }

// The error text of a result, or a marker that no error came.
template <class R>
std::string errorText(const R& r) {
  return r ? std::string("<no error>") : r.error().message();
}

}  // namespace fakes
