// LoadKey on arbitrary key-file contents: wrapped (CXKEY1/CXKEY2) or plain PEM.
#include "cx1/crypto.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = cx1::crypto::LoadKey(base::ByteView(data, size), "Kaffee-und-Kuchen-42");
  if (key) {
    auto again = cx1::crypto::PrivateKey::FromBytes(key->Bytes());
    fuzzutil::check(again.has_value(), "a loaded key is in range");
  }
  return 0;
}
