// The chunk manifest parser; an accepted manifest must survive its own encoding.
#include "core/chunks.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = core::ParseManifest(base::ByteView(data, size));
  if (!m) return 0;
  auto text = core::ManifestBytes(*m);
  fuzzutil::check(text.has_value(), "accepted manifest encodes");
  auto again = core::ParseManifest(base::asBytes(*text));
  fuzzutil::check(again.has_value() && *again == *m, "manifest round trip");
  return 0;
}
