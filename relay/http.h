#pragma once
// The relay's HTTP layer on libmicrohttpd. Connections are served by a few
// event-driven threads, so a client that stops sending holds no thread; a
// request is refused before any handler runs when its framing is unsafe (no
// length, a length past its route's cap, too many or too large headers); every
// request must arrive whole within a deadline, idle connections are closed, and
// connections per client address are capped. Handlers see a complete request
// with its body and fill in a response.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/validate.h"

namespace relay::http {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, nothing decoded
  std::string path;    // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::smatch matches;  // the route's pattern matched against path

  // The first value of a header (names compare without regard to case), or "".
  std::string get_header_value(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void set_content(std::string content, std::string_view contentType);
  void set_header(std::string_view name, std::string_view value);
};

using Handler = std::function<void(const Request&, Response&)>;

struct Limits {
  // Time a request may take to arrive whole (head and body), counted from the
  // connection's opening or the end of the previous answer on it.
  std::chrono::seconds requestTimeout{30};
  // Time an answer may take to reach the client once the request is handled.
  std::chrono::seconds responseTimeout{120};
  // A connection on which nothing moves for this long is closed (keep-alive too).
  std::chrono::seconds idleTimeout{10};
  unsigned connectionsPerAddress = 64;
  unsigned connections = 1000;
  std::size_t maxHeaders = 100;
  std::size_t maxHeaderBytes = 16 << 10;  // names and values of all headers
  std::size_t defaultMaxBody = 64 << 10;  // routes that set no cap of their own
  unsigned threads = 4;
};

class Server {
 public:
  explicit Server(Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes: the pattern must match the whole decoded path. maxBody caps the
  // Content-Length a request may announce (0: the default cap); a larger one is
  // answered 413 with tooLarge, before any of the body is read.
  void Route(std::string method, const std::string& pattern, Handler h, std::size_t maxBody = 0,
             std::string tooLarge = "");

  // Listens on a loopback address; the result carries the port actually taken.
  base::Result<ListenAddr> Bind(const ListenAddr& addr);
  // Serves until Stop; false when serving could not start.
  bool Run();
  // Safe from any thread, also before Run. Run then stops accepting, lets the
  // answers under way finish for a short while and closes every connection.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Client text as the log shows it: unchanged when short and printable, else
// quoted (Go's %q) and cut after 200 bytes, with the full length noted.
std::string LogText(std::string_view text);
// Client text quoted (Go's %q), cut after 200 bytes with the full length noted.
std::string QuoteCut(std::string_view text);

}  // namespace relay::http
