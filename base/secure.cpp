#include "base/secure.h"

#include <sodium.h>

#include <cstdlib>

namespace base {
namespace {

void ensureSodium() {
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) std::abort();  // no secure random source: nothing safe can follow
}

}  // namespace

void wipe(void* p, std::size_t n) {
  if (p && n) sodium_memzero(p, n);
}

void randomBytes(void* p, std::size_t n) {
  if (n == 0) return;  // an empty vector's data() may be null, which libsodium forbids
  ensureSodium();
  randombytes_buf(p, n);
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  randomBytes(b.data(), n);
  return b;
}

}  // namespace base
