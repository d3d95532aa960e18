// The envelope decoder on arbitrary bytes. The encoding is canonical, so whatever
// decodes must encode back to exactly the input.
#include "cx1/envelope.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  auto env = cx1::envelope::Decode(in);
  if (!env) return 0;
  auto out = env->MarshalBinary();
  fuzzutil::check(out.has_value(), "decoded envelope marshals");
  fuzzutil::check(base::ByteView(*out).size() == size && std::equal(out->begin(), out->end(), data),
                  "decode/marshal round trip is exact");
  auto again = cx1::envelope::Decode(*out);
  fuzzutil::check(again.has_value() && *again == *env, "re-decoded envelope equal");
  return 0;
}
