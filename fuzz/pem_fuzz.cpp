// LoadPrivatePEM on arbitrary bytes: PEM armour, base64 and the DER inside.
#include "cx1/crypto.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = cx1::crypto::LoadPrivatePEM(base::ByteView(data, size));
  if (key) {
    auto pub = cx1::crypto::ParsePubKey(cx1::crypto::PublicBytes(*key));
    fuzzutil::check(pub.has_value(), "public key of a loaded key parses");
  }
  return 0;
}
