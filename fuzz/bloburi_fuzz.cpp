// The reader's cx-mail://blob/ URI parser: only 64 hex digits may come out.
#include <cctype>

#include "app/listlogic.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [sha, ok] = app::parseCXBlobURI(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ok) {
    fuzzutil::check(sha.size() == 64, "digest is 64 characters");
    for (char c : sha) fuzzutil::check(std::isxdigit(static_cast<unsigned char>(c)) != 0, "digest is hex");
  } else {
    fuzzutil::check(sha.empty(), "nothing on refusal");
  }
  return 0;
}
