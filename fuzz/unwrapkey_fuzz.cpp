// UnwrapKey on arbitrary text; the first byte picks one of the passphrases the
// seeds were wrapped with (or a wrong one).
#include "cx1/crypto.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const passes[] = {"", "Kaffee-und-Kuchen-43", "Kaffee-und-Kuchen-42", "x"};
  std::string_view pass = passes[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)cx1::crypto::IsWrapped(text);
  auto pem = cx1::crypto::UnwrapKey(text, pass);
  if (pem) (void)cx1::crypto::LoadPrivatePEM(base::asBytes(std::string_view(pem->data(), pem->size())));
  return 0;
}
