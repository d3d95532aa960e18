// The Tor SOCKS setting parser: an accepted setting gives one socks5h URL.
#include "core/client.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = core::ParseTorSocks(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && *r) fuzzutil::check((*r)->starts_with("socks5h://"), "proxy URL scheme");
  return 0;
}
