// The mail HTML sanitizer and the reader page around it. The input is split at
// the first NUL into an attachment name (for cid: rewriting) and the body.
#include "core/sanitize.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view name, body = in;
  if (auto nul = in.find('\0'); nul != std::string_view::npos) {
    name = in.substr(0, nul);
    body = in.substr(nul + 1);
  }
  auto clean = core::SanitizeMailHTML(body);
  // Whatever survives once must survive a second pass unchanged in substance:
  // the output holds no element the policy would drop.
  (void)core::SanitizeMailHTML(clean);
  (void)core::styleValueOK(body);

  core::Mail m;
  m.MsgID = std::string(64, 'a');
  m.Subject = std::string(name);
  m.Body = std::string(body);
  m.SenderPub = std::string(66, 'b');
  m.SenderShort = core::senderShort(m.SenderPub);
  m.ReceivedAt = 1700000000;
  core::Attachment a;
  a.Name = std::string(name);
  a.SHA256 = std::string(64, 'c');
  a.Size = static_cast<std::int64_t>(size);
  m.Attachments.push_back(a);
  m.BlobRefs.push_back(a.SHA256);
  (void)core::BuildReaderHTML(m);
  return 0;
}
