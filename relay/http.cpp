#include "relay/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"

namespace relay::http {
namespace {

using Clock = std::chrono::steady_clock;

// Per connection: the request line, the headers and what MHD is still reading
// fit in this much; a request head beyond it is refused by MHD itself.
constexpr std::size_t kConnectionMemory = 32 << 10;
constexpr std::size_t kMaxTarget = 8 << 10;
// The most body memory reserved up front; a larger body grows as it arrives.
constexpr std::size_t kReserveBody = 1 << 20;
// A body refused for its size is read and dropped up to this length before the
// answer goes out: a client that sends its body without waiting for an answer
// (no "Expect: 100-continue") would otherwise fail writing it and never see the
// 413. Larger ones are answered at once and the connection closed.
constexpr std::size_t kDrainMax = 64 << 20;
// How long Stop lets answers under way finish before connections are cut.
constexpr auto kDrainTime = std::chrono::seconds(2);
// How often deadlines are checked.
constexpr auto kReapEvery = std::chrono::milliseconds(250);

bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a "%" without two hex digits stays as it is, "+" too.
std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hexDigit(path[i + 1]) >= 0 && hexDigit(path[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(path[i + 1]) * 16 + hexDigit(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

void plain(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.clear();
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

bool hasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

struct RouteEntry {
  std::string method;
  std::regex pattern;
  Handler handler;
  std::size_t maxBody;
  std::string tooLarge;
};

// One request from its request line to the end of its answer (MHD's con_cls).
struct Exchange {
  Request req;
  Clock::time_point start;
  bool headed = false;    // the head has been checked
  bool answered = false;  // an answer is queued
  bool counted = false;   // counted in answering until its answer is sent
  const RouteEntry* route = nullptr;
  std::size_t length = 0;  // the announced Content-Length
  std::optional<Response> refusal;  // answered once the body has been dropped
};

// Where a connection stands, for its deadline.
struct ConnState {
  int fd = -1;
  bool responding = false;  // a request is handled and its answer under way
  Clock::time_point since;
  bool cut = false;
};

}  // namespace

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lowerEquals(k, name)) return v;
  return "";
}

bool Request::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (lowerEquals(h.first, name)) return true;
  return false;
}

void Response::set_content(std::string content, std::string_view contentType) {
  body = std::move(content);
  set_header("Content-Type", contentType);
}

void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (lowerEquals(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

namespace {
constexpr std::size_t kLogMax = 200;
}

std::string QuoteCut(std::string_view text) {
  if (text.size() <= kLogMax) return base::quote(text);
  return base::quote(text.substr(0, kLogMax)) + base::format("… (%d bytes)", text.size());
}

std::string LogText(std::string_view text) {
  if (text.size() <= kLogMax && !hasSpaceOrControl(text) && text.find('"') == std::string_view::npos)
    return std::string(text);
  return QuoteCut(text);
}

struct Server::Impl {
  Limits limits;
  std::vector<RouteEntry> routes;
  int listenFd = -1;

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false;

  std::mutex connMu;
  std::unordered_map<MHD_Connection*, ConnState> conns;
  std::atomic<int> answering{0};  // requests handled whose answers are not yet sent

  explicit Impl(Limits l) : limits(l) {}

  // ---- MHD callbacks ----

  static void* onURI(void*, const char* uri, MHD_Connection*) {
    auto* ex = new Exchange;
    ex->req.target = uri ? uri : "";
    return ex;
  }

  static void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->connMu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      self->conns[c] = ConnState{info ? info->connect_fd : -1, false, Clock::now(), false};
    } else {
      // Called before MHD closes the socket: once the entry is gone under the
      // lock, the reaper never touches a descriptor that may be reused.
      self->conns.erase(c);
    }
  }

  static void onCompleted(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*conCls);
    *conCls = nullptr;
    if (ex && ex->counted) --self->answering;
    delete ex;
    self->setPhase(c, false);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char* upload, size_t* uploadSize, void** conCls) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*conCls);
    if (!ex) {  // only when the URI callback did not run
      ex = new Exchange;
      ex->req.target = url ? url : "";
      *conCls = ex;
    }
    if (!ex->headed) {
      ex->headed = true;
      ex->start = Clock::now();
      ex->req.method = method ? method : "";
      return self->head(c, *ex);
    }
    if (*uploadSize > 0) {
      // MHD never hands over more than the announced length, which the route's
      // cap allowed; the check only keeps a surprise from growing the buffer.
      if (!ex->answered && !ex->refusal && ex->req.body.size() + *uploadSize <= ex->length)
        ex->req.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (ex->answered) return MHD_YES;
    if (ex->refusal) {
      ex->answered = true;
      logRequest(*ex, ex->refusal->status);
      return queue(c, *ex->refusal);
    }
    return self->finish(c, *ex);
  }

  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                                  size_t valueSize) {
    auto* ex = static_cast<Exchange*>(cls);
    ex->req.headers.emplace_back(std::string(key ? key : "", key ? keySize : 0),
                                 std::string(value ? value : "", value ? valueSize : 0));
    return MHD_YES;
  }

  // ---- the request head: caps and routing before any body is read ----

  MHD_Result head(MHD_Connection* c, Exchange& ex) {
    Request& req = ex.req;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &Impl::collectHeader, &ex);
    auto q = req.target.find('?');
    req.path = decodePath(std::string_view(req.target).substr(0, q));

    Response res;
    auto refuse = [&](int status, std::string_view text) {
      plain(res, status, text);
      // What the client still sends of its body is not read: the connection
      // cannot carry another request after this one.
      res.set_header("Connection", "close");
      ex.answered = true;
      logRequest(ex, res.status);
      return queue(c, res);
    };

    // Matching a route costs time in proportion to the path (and more); no
    // request of the API comes near this.
    if (req.target.size() > kMaxTarget) return refuse(414, "request line too long");
    std::size_t headerBytes = 0;
    for (const auto& [k, v] : req.headers) headerBytes += k.size() + v.size();
    if (req.headers.size() > limits.maxHeaders) return refuse(431, "too many request headers");
    if (headerBytes > limits.maxHeaderBytes) return refuse(431, "request headers too large");

    std::optional<std::string> length;
    for (const auto& [k, v] : req.headers) {
      // A name with blanks ("Transfer-Encoding : chunked") is malformed; read
      // leniently it would frame the body differently from how MHD frames it.
      if (k.empty() || hasSpaceOrControl(k)) return refuse(400, "malformed header name");
      // Bodies come with a Content-Length only: a chunked (or otherwise coded)
      // body has no length to check against a cap before it is read.
      if (lowerEquals(k, "Transfer-Encoding")) return refuse(411, "send the body with a Content-Length");
      if (lowerEquals(k, "Content-Length")) {
        if (length) return refuse(400, "more than one Content-Length");
        length = v;
      }
    }
    if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity")
      return refuse(415, "compressed bodies are not accepted");
    if (req.get_header_value("Content-Type").starts_with("multipart/"))
      return refuse(415, "multipart bodies are not accepted");

    const std::string& m = req.method;
    const bool bodyMethod = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    if (length) {
      auto n = ParseCount(*length);
      if (!n) return refuse(400, "bad Content-Length");
      ex.length = static_cast<std::size_t>(*n);
    } else if (bodyMethod) {
      return refuse(411, "send the body with a Content-Length");
    }

    for (const auto& r : routes) {
      if (r.method != m) continue;
      if (std::regex_match(req.path, req.matches, r.pattern)) {
        ex.route = &r;
        break;
      }
    }
    if (!ex.route) {
      req.matches = std::smatch();
      if (ex.length > 0) return refuse(404, "not found");
      // Without a body the connection stays usable; answered when MHD asks again.
      return MHD_YES;
    }
    const std::size_t cap = ex.route->maxBody ? ex.route->maxBody : limits.defaultMaxBody;
    if (ex.length > cap) {
      const std::string text = ex.route->tooLarge.empty() ? std::string("request body too large") : ex.route->tooLarge;
      if (lowerEquals(req.get_header_value("Expect"), "100-continue") || ex.length > kDrainMax)
        return refuse(413, text);
      ex.refusal.emplace();
      plain(*ex.refusal, 413, text);
      ex.refusal->set_header("Connection", "close");
      return MHD_YES;
    }
    req.body.reserve(std::min(ex.length, kReserveBody));
    return MHD_YES;
  }

  // ---- the whole request is here ----

  MHD_Result finish(MHD_Connection* c, Exchange& ex) {
    Response res;
    if (!ex.route) {
      plain(res, 404, "not found");
    } else {
      try {
        ex.route->handler(ex.req, res);
      } catch (const std::exception& e) {
        base::logf("%s %s: %s", LogText(ex.req.method), LogText(ex.req.path), e.what());
        plain(res, 500, "internal error");
      } catch (...) {
        base::logf("%s %s: unknown exception", LogText(ex.req.method), LogText(ex.req.path));
        plain(res, 500, "internal error");
      }
      ++answering;
      ex.counted = true;
    }
    ex.answered = true;
    // A client that has shut its sending side can ask nothing more: close after
    // the answer instead of holding the connection until the idle time-out.
    if (peerDoneSending(c)) res.set_header("Connection", "close");
    setPhase(c, true);
    // Logged before the answer goes out, so a client that waits for its answers
    // sees its requests logged in order.
    logRequest(ex, res.status);
    return queue(c, res);
  }

  static bool peerDoneSending(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info || info->connect_fd < 0) return false;
    char probe;
    return ::recv(info->connect_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // One line per request: method, path (never the query or a header, so no token
  // reaches the log), status and time taken.
  static void logRequest(const Exchange& ex, int status) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ex.start);
    base::logf("%s %s %d %v", LogText(ex.req.method), LogText(ex.req.path), status, took);
  }

  static MHD_Result queue(MHD_Connection* c, Response& res) {
    auto* body = new std::string(std::move(res.body));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
    if (!r) {
      delete body;
      return MHD_NO;
    }
    for (const auto& [k, v] : res.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return ok;
  }

  void setPhase(MHD_Connection* c, bool responding) {
    std::lock_guard lock(connMu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.responding = responding;
    it->second.since = Clock::now();
  }

  // Cuts connections past their deadline. shutdown() leaves the descriptor to
  // MHD, which sees the end of the stream and closes the connection itself.
  void reap() {
    const auto now = Clock::now();
    int cut = 0;
    std::lock_guard lock(connMu);
    for (auto& [c, st] : conns) {
      if (st.cut || st.fd < 0) continue;
      auto limit = st.responding ? limits.responseTimeout : limits.requestTimeout;
      if (now - st.since < limit) continue;
      ::shutdown(st.fd, SHUT_RDWR);
      st.cut = true;
      ++cut;
    }
    if (cut > 0) base::logf("closed %d connection(s) past their deadline", cut);
  }
};

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

void Server::Route(std::string method, const std::string& pattern, Handler h, std::size_t maxBody,
                   std::string tooLarge) {
  impl_->routes.push_back(RouteEntry{std::move(method), std::regex(pattern), std::move(h), maxBody,
                                     std::move(tooLarge)});
}

base::Result<ListenAddr> Server::Bind(const ListenAddr& addr) {
  const bool v6 = addr.host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(addr.port));
    if (inet_pton(AF_INET6, addr.host.c_str(), &sa->sin6_addr) != 1)
      return base::failf("cannot listen on %s", FormatListen(addr));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(addr.port));
    if (inet_pton(AF_INET, addr.host.c_str(), &sa->sin_addr) != 1)
      return base::failf("cannot listen on %s", FormatListen(addr));
    len = sizeof *sa;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::failf("cannot listen on %s", FormatListen(addr));
  // SO_REUSEADDR only: SO_REUSEPORT would let a second relay bind the same port
  // and silently share its connections.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::failf("cannot listen on %s: %s", FormatListen(addr), std::strerror(e));
  }
  ListenAddr out = addr;
  out.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = fd;
  return out;
}

bool Server::Run() {
  Impl& s = *impl_;
  if (s.listenFd < 0) return false;
  {
    std::lock_guard lock(s.stopMu);
    if (s.stopRequested) return true;
  }
  // Connections beyond the descriptors this process may open would fail at
  // accept; keep room for the database, blob files and the log.
  unsigned connections = s.limits.connections;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 128)
    connections = std::min<unsigned>(connections, static_cast<unsigned>(rl.rlim_cur - 64));

  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr, &Impl::onRequest, &s,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.listenFd),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(s.limits.threads),
      MHD_OPTION_CONNECTION_LIMIT, connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s.limits.connectionsPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.limits.idleTimeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemory),
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onURI, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &s,
      MHD_OPTION_END);
  if (!d) return false;

  std::unique_lock lock(s.stopMu);
  while (!s.stopRequested) {
    s.stopCv.wait_for(lock, kReapEvery);
    if (!s.stopRequested) s.reap();
  }
  lock.unlock();

  // No new connections; answers under way get a moment to finish, then every
  // connection is closed whatever its client is doing.
  MHD_socket quiet = MHD_quiesce_daemon(d);
  if (quiet != MHD_INVALID_SOCKET && quiet == s.listenFd) {
    ::close(s.listenFd);
    s.listenFd = -1;
  }
  const auto until = Clock::now() + kDrainTime;
  while (s.answering.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MHD_stop_daemon(d);
  if (quiet == MHD_INVALID_SOCKET) s.listenFd = -1;  // MHD closed it
  return true;
}

void Server::Stop() {
  std::lock_guard lock(impl_->stopMu);
  impl_->stopRequested = true;
  impl_->stopCv.notify_all();
}

}  // namespace relay::http
