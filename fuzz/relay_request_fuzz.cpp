// The relay's request handling end to end: the input is sent as a raw HTTP request
// to an in-process relay on loopback, so the HTTP parser, the routing, the query
// and JSON decoding and every handler see it. "@TOKEN@" in the input becomes a
// valid bearer token for alice, so the authenticated routes are reached as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "fuzz/fuzz_util.h"
#include "relay/server.h"

namespace {

// With halfClose the write side is shut after the request: every input ends
// there, so the relay never waits for more. The relay then handles the request
// but does not answer a peer that has hung up; the login in the set-up, which
// needs its answer, keeps the connection open and asks the relay to close it.
std::string sendRequest(int port, std::string_view request, bool halfClose) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzzutil::check(fd >= 0, "socket");
  // Closed with a reset: thousands of connections a second would otherwise
  // leave the loopback's ephemeral ports in TIME_WAIT until none is free.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    std::size_t open = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open += e.exists() ? 1 : 0;
    std::fprintf(stderr, "connect: %s (%zu descriptors open)\n", std::strerror(err), open);
    fuzzutil::check(false, "connect to relay");
  }
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the relay may refuse and close early
    off += static_cast<std::size_t>(n);
  }
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    // The relay must answer or close on its own (its idle time-out is 10 s); a
    // hang is a finding. The bound is generous for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int ready;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      // libFuzzer's time-out alarm interrupts the wait every minute; that is no hang.
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    fuzzutil::check(ready == 1, "relay answers or closes within 90 s");
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

struct Relay {
  std::unique_ptr<relay::Server> server;
  std::thread runner;
  int port = 0;
  std::string token;

  Relay() {
    signal(SIGPIPE, SIG_IGN);
    // One log line per request would cost more than the request itself.
    base::setLogSink([](std::string_view) {});
    const std::string dir = fuzzutil::tempDir("tovra-relay-fuzz");
    auto store = relay::Store::Open(dir + "/relay.db");
    fuzzutil::check(store.has_value(), "store opens");
    auto alice = fuzzutil::testKey("alice");
    auto bob = fuzzutil::testKey("bob");
    fuzzutil::check((*store)->AddAccount("alice", cx1::crypto::PublicBytes(alice), 100000, 10, 1 << 20, 1).has_value(),
                    "account alice");
    fuzzutil::check((*store)->AddAccount("bob", cx1::crypto::PublicBytes(bob), 100000, 10, 1 << 20, 1).has_value(),
                    "account bob");
    relay::BlobDir blobs(dir + "/blobs");
    fuzzutil::check(blobs.Init().has_value(), "blob dir");
    relay::ServerOptions opts;
    opts.listen = {"127.0.0.1", 0};
    server = std::make_unique<relay::Server>(opts, std::move(*store), blobs);
    auto bound = server->Bind();
    fuzzutil::check(bound.has_value(), "relay binds");
    port = bound->port;
    runner = std::thread([this] { server->Run(); });

    std::string challenge = std::string(cx1::crypto::LoginLabel) + ":alice";
    auto digest = cx1::crypto::AuthDigest(base::asBytes(challenge));
    auto sig = cx1::crypto::Sign(alice, digest);
    fuzzutil::check(sig.has_value(), "login signature");
    std::string body = "{\"address\":\"alice\",\"pubkey_hex\":\"" +
                       base::hexEncode(cx1::crypto::PublicBytes(alice)) + "\",\"sig\":\"" + base::hexEncode(*sig) +
                       "\"}";
    std::string req = "POST /v1/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Run may not be accepting yet; the listening socket queues the connection.
    std::string reply = sendRequest(port, req, false);
    auto at = reply.find("\"token\"");
    fuzzutil::check(at != std::string::npos, "login gives a token");
    at = reply.find('"', reply.find(':', at)) + 1;
    token = reply.substr(at, reply.find('"', at) - at);
    fuzzutil::check(!token.empty(), "login gives a token");
  }
};

Relay* theRelay = nullptr;

// Stops the relay before static destructors run: registered after the first
// request, so it runs before the destructors of statics that request created
// inside the HTTP library, which the relay's threads would otherwise still use.
void stopRelay() {
  theRelay->server->Stop();
  theRelay->runner.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Relay* r = [] {
    theRelay = new Relay();  // lives for the whole run
    std::atexit(stopRelay);
    return theRelay;
  }();
  std::string req(reinterpret_cast<const char*>(data), size);
  for (std::size_t at; (at = req.find("@TOKEN@")) != std::string::npos;) req.replace(at, 7, r->token);
  (void)sendRequest(r->port, req, true);
  return 0;
}
