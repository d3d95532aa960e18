#pragma once
// The relay's HTTP API under /v1 on a loopback address.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "relay/blobs.h"
#include "relay/http.h"
#include "relay/store.h"
#include "relay/validate.h"

namespace relay {

struct ServerOptions {
  ListenAddr listen{"127.0.0.1", 8787};
  std::int64_t tokenTTLSeconds = 3600;
  std::int64_t maxBlobBytes = 1 << 20;
  http::Limits limits;
};

class Server {
 public:
  Server(ServerOptions opts, std::unique_ptr<Store> store, BlobDir blobs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address; the result carries the port actually taken.
  base::Result<ListenAddr> Bind();
  // Serves on the bound socket until Stop; false when serving failed.
  bool Run();
  // Safe from any thread; makes Run return once running requests are done.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
