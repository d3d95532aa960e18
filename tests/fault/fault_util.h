#pragma once
// Helpers the fault tests share: the interop test keys and contexts with a
// deadline that threads may ask for at any time.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "core/config.h"
#include "cx1/crypto.h"
#include "tests/testdata.h"

namespace faultutil {

inline cx1::crypto::PrivateKey key(const std::string& name) {
  return *core::LoadKeyFile(testdata::path("interop/keys/" + name), "");
}
inline std::string pubHex(const cx1::crypto::PrivateKey& k) { return base::hexEncode(cx1::crypto::PublicBytes(k)); }

inline base::Context within(std::chrono::milliseconds d) {
  // The cancel functions live as long as the test binary; devices call this from threads.
  static std::mutex mu;
  static std::vector<std::function<void()>> keep;
  auto [c, cancel] = base::Context::background().withTimeout(d);
  std::scoped_lock lock(mu);
  keep.push_back(cancel);
  return c;
}

}  // namespace faultutil
