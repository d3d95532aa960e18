#pragma once
// A loopback proxy in front of a real tovra-relay that breaks the state push on
// demand: PUT /v1/state answered with 500, or held for a while before it is
// passed on; blob releases can be refused and blob uploads slowed down too. Everything else is passed through; while the relay is stopped the
// proxy answers 502, as a gateway would.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace faultproxy {

class FaultProxy {
 public:
  explicit FaultProxy(int upstreamPort) : upstream_(upstreamPort) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
    svr_.Get(".*", h);
    svr_.Post(".*", h);
    svr_.Put(".*", h);
    svr_.Delete(".*", h);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fault proxy: bind failed");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FaultProxy() {
    svr_.stop();
    thread_.join();
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<bool> failPut{false};   // PUT /v1/state answers 500
  std::atomic<int> holdPutMs{0};      // PUT /v1/state waits this long first
  std::atomic<int> putsSeen{0};       // PUT /v1/state requests that arrived
  std::atomic<int> putsFailed{0};     // of which answered 500 by the proxy
  std::atomic<bool> failRelease{false};  // DELETE /v1/blob answers 500
  std::atomic<int> holdBlobMs{0};        // POST /v1/blob waits this long first (a slow upload)
  std::atomic<int> blobsPassed{0};       // POST /v1/blob requests the relay answered

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    const bool put = req.method == "PUT" && req.path == "/v1/state";
    if (put) {
      putsSeen++;
      if (int ms = holdPutMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (failPut) {
        putsFailed++;
        res.status = 500;
        res.set_content("injected fault", "text/plain");
        return;
      }
    }
    if (failRelease && req.method == "DELETE" && req.path == "/v1/blob") {
      res.status = 500;
      res.set_content("injected fault", "text/plain");
      return;
    }
    const bool blobUpload = req.method == "POST" && req.path == "/v1/blob";
    if (blobUpload)
      if (int ms = holdBlobMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    httplib::Client up("127.0.0.1", upstream_);
    up.set_connection_timeout(5);
    up.set_read_timeout(60);
    httplib::Headers headers;
    for (const char* name : {"Authorization"})
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    const std::string type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/json";
    auto send = [&]() -> httplib::Result {
      if (req.method == "GET") return up.Get(req.target, headers);
      if (req.method == "POST") return up.Post(req.target, headers, req.body, type);
      if (req.method == "PUT") return up.Put(req.target, headers, req.body, type);
      return up.Delete(req.target, headers, req.body, type);
    };
    httplib::Result r = send();
    if (r && blobUpload) blobsPassed++;
    if (!r) {
      res.status = 502;
      res.set_content("relay unreachable", "text/plain");
      return;
    }
    res.status = r->status;
    res.set_content(r->body, r->has_header("Content-Type") ? r->get_header_value("Content-Type") : "application/json");
  }

  int upstream_;
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace faultproxy
