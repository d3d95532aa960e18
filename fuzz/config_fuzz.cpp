// LoadConfig on arbitrary file contents; an accepted configuration must load the
// same again from the text Save would write.
#include "core/config.h"
#include "fuzz/fuzz_util.h"

namespace {
std::string tempPath() {
  static const std::string p = fuzzutil::tempDir("tovra-config-fuzz") + "/config.json";
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = tempPath();
  fuzzutil::check(base::writeFile(path, base::ByteView(data, size), 0600).has_value(), "write config");
  auto cfg = core::LoadConfig(path);
  if (!cfg) return 0;
  auto text = core::EncodeConfig(*cfg);
  fuzzutil::check(base::writeFile(path, base::asBytes(text), 0600).has_value(), "write encoded config");
  auto again = core::LoadConfig(path);
  fuzzutil::check(again.has_value(), "encoded configuration loads");
  fuzzutil::check(core::EncodeConfig(*again) == text, "configuration round trip");
  return 0;
}
