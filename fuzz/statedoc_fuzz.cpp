// The state document's JSON as OpenStateDoc reads it, then the merge with the
// document itself and with an empty one, as a poll does with the relay's copy.
#include "core/statedoc.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = core::UnmarshalDoc(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto text = core::MarshalDoc(*doc);
  auto back = core::UnmarshalDoc(text);
  fuzzutil::check(back.has_value(), "marshalled document parses");
  fuzzutil::check(core::MarshalDoc(*back) == text, "marshal is stable");
  auto self = core::MergeDocs(*doc, *doc);
  auto withEmpty = core::MergeDocs(core::EmptyDoc(), *doc);
  auto mixed = core::MergeDocs(self, withEmpty);
  (void)core::MarshalDoc(mixed);
  (void)mixed.LiveDrafts();
  (void)mixed.LiveSent();
  (void)mixed.LiveContacts();
  (void)mixed.LiveFiles();
  return 0;
}
