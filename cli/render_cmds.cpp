// Offline rendering: the mail sanitizer and the reader page, for scripts and for
// checking what the reader would show without starting the desktop app.
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "cli/common.h"
#include "core/mail.h"
#include "core/sanitize.h"

namespace cli {
namespace {

// HTML on stdin; the sanitized HTML on stdout.
base::Status cmdSanitize(const Args&) {
  auto in = readInput(false, "html");
  if (!in) return base::fail(in.error());
  std::string out = core::SanitizeMailHTML(base::asText(*in));
  return writeOut(base::asBytes(out));
}

// Reads one mail in the shape "mail decode" prints; a missing key leaves its
// field empty, as the desktop app's records start out.
base::Result<core::Mail> mailFromJSON(std::string_view text) {
  core::Mail m;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::fail(base::Error("render: a JSON object is expected"));
    if (j.contains("error")) return base::failf("render: the input is a decode error: %s", j["error"].dump());
    m.Seq = j.value("seq", std::int64_t{0});
    m.MsgID = j.value("msg_id", std::string());
    m.Subject = j.value("subject", std::string());
    m.Body = j.value("body", std::string());
    if (j.contains("headers") && j["headers"].is_object())
      for (const auto& [k, v] : j["headers"].items()) m.Headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
    if (j.contains("attachments") && j["attachments"].is_array())
      for (const auto& a : j["attachments"]) {
        core::Attachment at;
        at.SHA256 = a.value("sha256", std::string());
        at.Name = a.value("name", std::string());
        at.Size = a.value("size", std::int64_t{0});
        at.Chunked = a.value("chunked", false);
        at.Chunks = a.value("chunks", std::int64_t{0});
        m.Attachments.push_back(std::move(at));
      }
    if (j.contains("blob_refs") && j["blob_refs"].is_array())
      for (const auto& r : j["blob_refs"]) m.BlobRefs.push_back(r.get<std::string>());
    m.ReceivedAt = j.value("received_at", std::int64_t{0});
    m.ReceivedSats = j.value("received_sats", std::int64_t{0});
    m.SenderPub = j.value("sender_pub", std::string());
    m.SenderShort = j.value("sender_short", std::string());
    m.Signup = j.value("signup", false);
  } catch (const std::exception& ex) {
    return base::fail(base::Error(std::string("render: mail JSON: ") + ex.what()));
  }
  return m;
}

// One decoded mail as JSON on stdin; the reader page on stdout.
base::Status cmdRender(const Args&) {
  auto in = readInput(false, "mail JSON");
  if (!in) return base::fail(in.error());
  auto m = mailFromJSON(base::asText(*in));
  if (!m) return base::fail(m.error());
  std::string page = core::BuildReaderHTML(*m);
  return writeOut(base::asBytes(page));
}

}  // namespace

std::vector<Command> renderCommands() {
  return {
      {{"sanitize"}, {}, cmdSanitize},
      {{"render"}, {}, cmdRender},
  };
}

}  // namespace cli
