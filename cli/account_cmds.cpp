// A headless client of the account: the state document is pulled, merged and pushed
// with the same code as the desktop app. Every command that changes it records the
// change in the account's local copy first and pushes it before it exits; what
// could not be pushed goes out with the next command.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/secure.h"
#include "cli/common.h"
#include "core/drive.h"
#include "core/localstate.h"
#include "core/mailstore.h"
#include "core/mail.h"
#include "core/send.h"
#include "core/sync.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// The shared sync code logs every new mail; a script wants only what went wrong.
void quietLog() {
  if (std::getenv("TOVRA_CLI_VERBOSE")) return;
  base::setLogSink([](std::string_view line) {
    if (line.find("WARN: ") != std::string_view::npos || line.find("decode seq=") != std::string_view::npos ||
        line.find("error") != std::string_view::npos || line.find("max retries") != std::string_view::npos) {
      // Log lines carry texts of mails and of the relay: escaped, one line each.
      std::string_view body = line;
      const bool nl = body.ends_with('\n');
      if (nl) body.remove_suffix(1);
      std::string out = safeText(body) + (nl ? "\n" : "");
      std::fwrite(out.data(), 1, out.size(), stderr);
    }
  });
}

struct Account {
  Account(Session session, base::Context c) : s(std::move(session)), ctx(std::move(c)) {}
  Session s;
  core::SyncState st;
  base::Context ctx;
  bool offline = false;  // the relay was unreachable: only the local copy and the stored mails
};

// Whether a command can do without the relay: a change is then recorded in the
// local copy and goes out with the next run (exit status ExitQueued).
enum class Relay { Needed, Optional };

// Loads the local copy, then logs in, fetches the inbox, the state (merged into
// the local document) and the balance, exactly as one poll of the desktop app
// does. Changes an earlier run could not push go out first.
base::Result<std::unique_ptr<Account>> pull(Relay relay = Relay::Needed, std::chrono::seconds deadline = 600s) {
  quietLog();
  auto s = openSession();
  if (!s) return base::fail(s.error());
  static auto timeout = base::Context::background().withTimeout(deadline);
  auto acc = std::make_unique<Account>(std::move(*s), timeout.first);
  acc->st.localPath = core::LocalStatePath(acc->s.cfg, acc->s.key);
  core::loadLocalCopy(acc->st, acc->s.key);
  // The mails kept by earlier runs (of this program or the desktop): only what
  // came after them is fetched.
  if (const std::string path = core::MailStorePath(acc->s.cfg, acc->s.key); !path.empty()) {
    if (auto store = core::MailStore::Open(path, core::MailStoreOwner(acc->s.key)); store) {
      acc->st.store = std::move(*store);
      if (auto mails = core::loadStoredMails(acc->st, acc->s.key); mails)
        core::acceptMails(acc->st, *mails);
      else
        base::logf("WARN: %v", mails.error());
    } else {
      base::logf("WARN: %v", store.error());
    }
  }
  // The whole inbox, however many polls that takes: a poll stops paging after
  // a while and says so.
  for (bool more = true, first = true; more; first = false) {
    auto [pollCtx, cancel] = acc->ctx.withTimeout(core::PollDeadline);
    auto r = core::pollOnce(pollCtx, *acc->s.client, acc->s.key, acc->st);
    cancel();
    if (!r && first && relay == Relay::Optional && r.error().is(core::ErrUnreachable)) {
      base::logf("WARN: Relay nicht erreichbar (%v) — die Änderung wird nur lokal gespeichert", r.error());
      acc->offline = true;
      return acc;
    }
    if (!r) return base::fail(r.error());
    core::acceptMails(acc->st, r->fresh);
    more = r->more;
  }
  if (core::hasUnpushed(acc->st) && !core::doPush(acc->ctx, *acc->s.client, acc->s.key, acc->st, true))
    base::logf("WARN: frühere Änderungen sind noch nicht übertragen (%s)", acc->st.localPath);
  return acc;
}

// Records a change of the document: first in the local copy, then on the relay.
// Success when the relay took it; ErrQueued when it waits in the local copy for
// the next run; any other error when it could be kept nowhere.
base::Status commit(Account& a) {
  auto saved = core::noteChange(a.st, a.s.key);
  if (!a.offline && core::doPush(a.ctx, *a.s.client, a.s.key, a.st)) return {};
  if (!saved)
    return base::failf("Änderung verloren: nicht übertragen und lokal nicht gespeichert: %v", saved.error());
  return base::failf("%w: die Änderung liegt in %s und geht beim nächsten Aufruf an den Relay", ErrQueued,
                     a.st.localPath);
}

// Prints what a change produced once it is recorded (pushed or queued).
base::Status commitThenPrint(Account& a, const std::string& line) {
  auto c = commit(a);
  if (!c && !c.error().is(ErrQueued)) return c;
  if (auto st = printLine(line); !st) return st;
  return c;
}

std::string localTime(std::int64_t ts, const char* fmt = "%Y-%m-%d %H:%M") {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

ojson attachmentsJSON(const std::vector<core::Attachment>& atts) {
  ojson out = ojson::array();
  for (const auto& at : atts) {
    ojson e;
    e["sha256"] = at.SHA256;
    e["name"] = at.Name;
    e["size"] = at.Size;
    if (at.Chunked) e["chunked"] = true;
    if (at.Chunks) e["chunks"] = at.Chunks;
    out.push_back(e);
  }
  return out;
}

ojson mailJSON(const core::Mail& m) {
  ojson j;
  j["seq"] = m.Seq;
  j["msg_id"] = m.MsgID;
  if (m.unreadable()) {
    // An inbox entry that could not be decoded: what went wrong, and when it came.
    j["error"] = m.DecodeError;
    j["received_at"] = m.ReceivedAt;
    j["received_sats"] = m.ReceivedSats;
    return j;
  }
  j["subject"] = m.Subject;
  j["body"] = m.Body;
  j["headers"] = ojson::object();
  for (const auto& [k, v] : m.Headers) j["headers"][k] = v;
  j["attachments"] = attachmentsJSON(m.Attachments);
  j["blob_refs"] = m.BlobRefs;
  j["received_at"] = m.ReceivedAt;
  j["received_sats"] = m.ReceivedSats;
  j["sender_pub"] = m.SenderPub;
  j["sender_short"] = m.SenderShort;
  j["signup"] = m.Signup;
  return j;
}

std::string dump(const ojson& j) { return safeJSON(j.dump(-1, ' ', false, ojson::error_handler_t::replace)); }

// Mails not deleted, newest first.
std::vector<std::shared_ptr<const core::Mail>> visibleMails(Account& a) {
  std::vector<std::shared_ptr<const core::Mail>> out;
  for (const auto& m : a.st.mails)
    if (!a.st.doc.Deleted.contains(m->MsgID)) out.push_back(m);
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x->Seq > y->Seq; });
  return out;
}

// A full id or an unambiguous prefix of at least 8 digits.
base::Result<std::shared_ptr<const core::Mail>> findMail(Account& a, const std::string& id) {
  if (auto it = a.st.byID.find(id); it != a.st.byID.end()) return it->second;
  std::shared_ptr<const core::Mail> hit;
  if (id.size() >= 8) {
    for (const auto& m : a.st.mails) {
      if (!m->MsgID.starts_with(id)) continue;
      if (hit && hit->MsgID != m->MsgID) return base::failf("Kennung %s ist nicht eindeutig", base::quote(id));
      hit = m;
    }
  }
  if (!hit) return base::failf("Mail nicht gefunden: %s", safeText(id));
  return hit;
}

// Progress texts of long transfers, only for a person watching a terminal.
core::ProgressFunc progress(const std::string& what) {
  if (!isatty(STDERR_FILENO)) return {};
  return [what](const std::string& step) { std::fprintf(stderr, "\r%s: %s\x1b[K", what.c_str(), step.c_str()); };
}
void endProgress() {
  if (isatty(STDERR_FILENO)) std::fputs("\n", stderr);
}

base::Status cmdInbox(const Args& args) {
  auto a = pull();
  if (!a) return base::fail(a.error());
  auto mails = visibleMails(**a);
  if (args.has("json")) {
    ojson out = ojson::array();
    for (const auto& m : mails) {
      ojson j = mailJSON(*m);
      j["read"] = (*a)->st.doc.IsRead(m->MsgID);
      out.push_back(j);
    }
    return printLine(dump(out));
  }
  std::string text;
  for (const auto& m : mails) {
    bool read = (*a)->st.doc.IsRead(m->MsgID);
    if (m->unreadable()) {
      // Listed under its key ("seq:N"), which read and delete take as well.
      text += (read ? "  " : "! ") + m->MsgID + "  " + localTime(m->ReceivedAt) + "  Nicht lesbare Nachricht: " +
              safeText(m->DecodeError) + "\n";
      continue;
    }
    text += (read ? "  " : "* ") + m->MsgID.substr(0, 12) + "  " + localTime(m->ReceivedAt) + "  " +
            safeText(m->SenderShort) + "  " + safeText(m->Subject) + "\n";
  }
  return writeOut(base::asBytes(text));
}

base::Status cmdRead(const Args& args) {
  if (args.words.size() != 1) return base::fail(base::Error("usage: tovra-cli read MSGID"));
  auto a = pull(Relay::Optional);
  if (!a) return base::fail(a.error());
  auto m = findMail(**a, args.words[0]);
  if (!m) return base::fail(m.error());
  const core::Mail& mail = **m;
  std::string text;
  if (mail.unreadable()) {
    text = "Nicht lesbare Nachricht (Nr. " + std::to_string(mail.Seq) + ")\nDatum: " +
           localTime(mail.ReceivedAt, "%Y-%m-%d %H:%M:%S") + "\nFehler: " + safeText(mail.DecodeError) + "\n";
  } else {
    text = "Betreff: " + safeText(mail.Subject) + "\nVon: " + safeText(mail.SenderPub) + "\nDatum: " +
           localTime(mail.ReceivedAt, "%Y-%m-%d %H:%M:%S") + "\n";
    for (const auto& at : mail.Attachments)
      text += "Anhang: " + safeText(at.Name) + " (" + std::to_string(at.Size) + " Bytes, " + safeText(at.SHA256) +
              ")\n";
    text += "\n" + safeText(mail.Body, true);
  }
  if (!text.ends_with("\n")) text += "\n";
  if (auto st = writeOut(base::asBytes(text)); !st) return st;
  if ((*a)->st.doc.IsRead(mail.MsgID)) return {};
  {
    std::scoped_lock lock((*a)->st.mu);
    (*a)->st.doc.MarkRead(mail.MsgID);
  }
  return commit(**a);
}

base::Status cmdDelete(const Args& args) {
  if (args.words.size() != 1) return base::fail(base::Error("usage: tovra-cli delete MSGID"));
  auto a = pull(Relay::Optional);
  if (!a) return base::fail(a.error());
  auto m = findMail(**a, args.words[0]);
  if (!m) return base::fail(m.error());
  {
    std::scoped_lock lock((*a)->st.mu);
    (*a)->st.doc.MarkDeleted((*m)->MsgID);
  }
  return commit(**a);
}

base::Status cmdSend(const Args& args) {
  core::ComposeOpts o;
  auto to = args.need("to");
  if (!to) return base::fail(to.error());
  o.To = *to;
  o.Subject = args.get("subject").value_or("");
  if (auto f = args.get("body-file")) {
    auto body = base::readFile(*f);
    if (!body) return base::fail(body.error());
    o.Body = base::toString(*body);
  } else {
    o.Body = args.get("body").value_or("");
  }
  std::int64_t bytes = static_cast<std::int64_t>(o.Body.size());
  for (const auto& path : args.all("attach")) {
    auto data = base::readFile(path);
    if (!data) return base::fail(data.error());
    bytes += static_cast<std::int64_t>(data->size());
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    o.Attachments.push_back({name, std::move(*data)});
  }
  auto a = pull();
  if (!a) return base::fail(a.error());
  o.OnProgress = progress("senden");
  auto sent = core::ComposeAndSend((*a)->ctx, *(*a)->s.client, (*a)->s.key, o);
  if (o.OnProgress) endProgress();
  if (!sent) return base::fail(sent.error());
  core::SentItem item;
  item.MsgID = sent->MsgID;
  item.Ts = std::time(nullptr);
  item.To = o.To;
  item.Subject = o.Subject;
  item.Body = o.Body;
  item.Bytes = bytes;
  {
    std::scoped_lock lock((*a)->st.mu);
    (*a)->st.doc.AddSent(item);
  }
  // The mail is delivered and paid for: its id is printed whatever becomes of
  // the sent item, and a failure says that sending again would send twice.
  auto c = commit(**a);
  if (auto st = printLine(safeText(sent->MsgID)); !st) return st;
  if (!c && !c.error().is(ErrQueued))
    return base::failf("Mail gesendet (%s), aber der Gesendet-Eintrag ist verloren: %v — nicht erneut senden",
                       sent->MsgID, c.error());
  if (!c)
    return base::failf("%w: Mail gesendet (%s); der Gesendet-Eintrag liegt in %s und geht beim nächsten Aufruf "
                       "an den Relay — nicht erneut senden",
                       ErrQueued, sent->MsgID, (*a)->st.localPath);
  return {};
}

base::Status cmdSent(const Args&) {
  auto a = pull();
  if (!a) return base::fail(a.error());
  std::string text;
  for (const auto& s : (*a)->st.doc.LiveSent())
    text += localTime(s.Ts) + "  " + safeText(s.To) + "  " + safeText(s.Subject) + "  " + std::to_string(s.Bytes) +
            " Bytes\n";
  return writeOut(base::asBytes(text));
}

base::Status cmdDrafts(const Args&) {
  auto a = pull();
  if (!a) return base::fail(a.error());
  std::string text;
  for (const auto& d : (*a)->st.doc.LiveDrafts())
    text += safeText(d.ID) + "  " + safeText(d.To) + "  " + safeText(d.Subject) + "\n";
  return writeOut(base::asBytes(text));
}

base::Status cmdContacts(const Args& args) {
  auto a = pull();
  if (!a) return base::fail(a.error());
  auto contacts = (*a)->st.doc.LiveContacts();
  if (args.has("json")) {
    ojson out = ojson::array();
    for (const auto& c : contacts)
      out.push_back(ojson{{"id", c.ID}, {"name", c.Name}, {"email", c.Email}, {"lnaddr", c.Lnaddr},
                          {"pubkey", c.Pubkey}, {"display", core::ContactDisplay(c)}});
    return printLine(dump(out));
  }
  std::string text;
  for (const auto& c : contacts) {
    std::string addr = !c.Lnaddr.empty() ? c.Lnaddr : c.Email;
    text += safeText(c.ID) + "  " + safeText(core::ContactDisplay(c)) + (addr.empty() ? "" : "  " + safeText(addr)) +
            "\n";
  }
  return writeOut(base::asBytes(text));
}

base::Status cmdContactAdd(const Args& args) {
  auto name = args.need("name");
  if (!name) return base::fail(name.error());
  auto a = pull(Relay::Optional);
  if (!a) return base::fail(a.error());
  core::Contact c;
  c.ID = base::hexEncode(base::randomBytes(8));
  c.Name = *name;
  c.Email = args.get("email").value_or("");
  c.Lnaddr = args.get("lnaddr").value_or("");
  c.Pubkey = args.get("pubkey").value_or("");
  {
    std::scoped_lock lock((*a)->st.mu);
    (*a)->st.doc.SaveContact(c);
  }
  return commitThenPrint(**a, c.ID);
}

base::Status cmdDriveLs(const Args& args) {
  auto a = pull();
  if (!a) return base::fail(a.error());
  std::string parent = args.words.empty() ? "" : args.words[0];
  std::vector<core::DriveEntry> entries;
  for (const auto& e : (*a)->st.doc.LiveFiles())
    if (core::VisibleParent((*a)->st.doc, e) == parent) entries.push_back(e);
  // Folders first, then by name.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    if ((x.Kind == "d") != (y.Kind == "d")) return x.Kind == "d";
    return x.Name < y.Name;
  });
  std::string text;
  for (const auto& e : entries)
    text += safeText(e.ID) + "  " + (e.Kind == "d" ? "d" : "f") + "  " + std::to_string(e.SizePlain) + "  " +
            safeText(e.Name) + "\n";
  return writeOut(base::asBytes(text));
}

base::Result<std::string> existingFolder(Account& a, const std::optional<std::string>& id) {
  if (!id || id->empty()) return std::string();
  auto it = a.st.doc.Files.find(*id);
  if (it == a.st.doc.Files.end() || it->second.Gone || it->second.Kind != "d")
    return base::failf("Ordner nicht gefunden: %s", *id);
  return *id;
}

std::string mimeOf(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".txt", "text/plain"}, {".pdf", "application/pdf"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".html", "text/html"}, {".zip", "application/zip"}};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, type] : kTypes)
    if (lower.ends_with(ext)) return type;
  return "application/octet-stream";
}

base::Status cmdDrivePut(const Args& args) {
  if (args.words.size() != 1) return base::fail(base::Error("usage: tovra-cli drive put FILE [--parent ID]"));
  auto data = base::readFile(args.words[0]);
  if (!data) return base::fail(data.error());
  auto a = pull();
  if (!a) return base::fail(a.error());
  auto parent = existingFolder(**a, args.get("parent"));
  if (!parent) return base::fail(parent.error());
  const std::string& path = args.words[0];
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto e = core::uploadNoted((*a)->ctx, *(*a)->s.client, (*a)->s.key, (*a)->st, *data, name, mimeOf(name), *parent,
                             progress("hochladen " + name));
  endProgress();
  if (!e) return base::fail(e.error());
  return commitThenPrint(**a, e->ID);
}

base::Status cmdDriveGet(const Args& args) {
  if (args.words.size() != 2) return base::fail(base::Error("usage: tovra-cli drive get ID OUT"));
  auto a = pull();
  if (!a) return base::fail(a.error());
  std::mutex docMu;
  auto data = core::DownloadFile((*a)->ctx, *(*a)->s.client, (*a)->s.key, (*a)->st.doc, docMu, args.words[0],
                                 progress("laden " + args.words[0]));
  endProgress();
  if (!data) return base::fail(data.error());
  base::WipeOnExit wipeData(*data);
  // Written beside the target and renamed, so a failed write never looks complete.
  const std::string& out = args.words[1];
  if (auto st = base::writeFile(out + ".tmp", *data, 0600); !st) return st;
  return base::renameFile(out + ".tmp", out);
}

base::Status cmdDriveMkdir(const Args& args) {
  if (args.words.size() != 1) return base::fail(base::Error("usage: tovra-cli drive mkdir NAME [--parent ID]"));
  auto a = pull(Relay::Optional);
  if (!a) return base::fail(a.error());
  auto parent = existingFolder(**a, args.get("parent"));
  if (!parent) return base::fail(parent.error());
  core::DriveEntry e;
  {
    std::scoped_lock lock((*a)->st.mu);
    e = core::Mkdir((*a)->st.doc, args.words[0], *parent);
  }
  return commitThenPrint(**a, e.ID);
}

base::Status cmdDriveMv(const Args& args) {
  if (args.words.size() != 2) return base::fail(base::Error("usage: tovra-cli drive mv ID NEWNAME"));
  auto a = pull(Relay::Optional);
  if (!a) return base::fail(a.error());
  {
    std::scoped_lock lock((*a)->st.mu);
    if (auto st = core::RenameFile((*a)->st.doc, args.words[0], args.words[1]); !st) return st;
  }
  return commit(**a);
}

base::Status cmdDriveRm(const Args& args) {
  if (args.words.size() != 1) return base::fail(base::Error("usage: tovra-cli drive rm ID"));
  auto a = pull(Relay::Optional);
  if (!a) return base::fail(a.error());
  // The tombstone reaches the relay before the blobs are released (the push
  // releases them once acknowledged), so no device is left with a live entry
  // whose blobs are gone.
  {
    std::scoped_lock lock((*a)->st.mu);
    auto msha = core::BuryFile((*a)->st.doc, args.words[0]);
    if (!msha) return base::fail(msha.error());
    if (!msha->empty()) (*a)->st.releaseQueue.push_back(*msha);
  }
  return commit(**a);
}

base::Status cmdDriveUsage(const Args&) {
  quietLog();
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(30s);
  auto u = s->client->DriveUsage(ctx);
  cancel();
  if (!u) return base::fail(u.error());
  std::string text = "belegt " + std::to_string(u->UsedBytes) + " von " + std::to_string(u->QuotaBytes) + " Bytes" +
                     (u->Enabled ? "" : " (nicht freigeschaltet)") + "\n";
  for (std::size_t i = 0; i < u->Tiers.size(); i++)
    text += "Stufe " + std::to_string(i) + ": " + std::to_string(u->Tiers[i].GB) + " GB für " +
            std::to_string(u->Tiers[i].Sats) + " sats\n";
  return writeOut(base::asBytes(text));
}

base::Status cmdStatement(const Args& args) {
  quietLog();
  auto s = openSession();
  if (!s) return base::fail(s.error());
  auto [ctx, cancel] = base::Context::background().withTimeout(30s);
  if (args.has("csv")) {
    auto csv = s->client->CsvStatement(ctx);
    cancel();
    if (!csv) return base::fail(csv.error());
    return writeOut(*csv);
  }
  auto rows = s->client->Statement(ctx);
  cancel();
  if (!rows) return base::fail(rows.error());
  std::string text;
  // The relay's last booking on top, as the settings page shows them.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    text += base::format("%s · %s · %d sats", safeText(it->Zeit), safeText(core::artLabel(it->Art)), it->Sat);
    if (it->Eur) text += base::format(" · %.4f €", *it->Eur);
    if (!it->Ref.empty()) text += " · " + safeText(it->Ref);
    text += "\n";
  }
  return writeOut(base::asBytes(text));
}

// One inbox entry (JSON) per input line; one decoded mail or {"error": …} per output line.
base::Status cmdMailDecode(const Args& args) {
  auto path = args.need("keyfile");
  if (!path) return base::fail(path.error());
  auto key = loadKeyFile(*path);
  if (!key) return base::fail(key.error());
  auto in = readInput(false, "mail");
  if (!in) return base::fail(in.error());
  std::string_view text = base::asText(*in);
  bool failed = false;
  std::string out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    core::InboxMessage m;
    ojson j;
    try {
      auto e = ojson::parse(line);
      m.Seq = e.value("seq", std::int64_t{0});
      m.MsgIDB64 = e.value("msg_id_b64", std::string());
      m.ReceivedAt = e.value("received_at", std::int64_t{0});
      m.ReceivedSats = e.value("received_sats", std::int64_t{0});
      m.EnvelopeB64 = e.value("envelope_b64", std::string());
    } catch (const std::exception& ex) {
      j["error"] = std::string("inbox entry: ") + ex.what();
      failed = true;
      out += dump(j) + "\n";
      continue;
    }
    auto mail = core::DecodeMail(*key, m);
    if (mail) {
      j = mailJSON(*mail);
    } else {
      j["error"] = mail.error().message();
      failed = true;
    }
    out += dump(j) + "\n";
  }
  if (auto st = writeOut(base::asBytes(out)); !st) return st;
  if (failed) return base::fail(base::Error("mail decode: not every entry decoded"));
  return {};
}

// A sealed state (state_b64 text) on stdin; the document as the client writes it.
base::Status cmdStateOpen(const Args& args) {
  auto path = args.need("keyfile");
  if (!path) return base::fail(path.error());
  auto key = loadKeyFile(*path);
  if (!key) return base::fail(key.error());
  auto blob = readInput(true, "state");
  if (!blob) return base::fail(blob.error());
  auto doc = core::OpenStateDoc(*key, *blob);
  if (!doc) return base::fail(doc.error());
  if (!*doc) return base::fail(base::Error("state open: kein Dokument (weniger als 34 Bytes)"));
  return writeOut(base::asBytes(safeJSON(core::MarshalDoc(**doc))));
}

}  // namespace

std::vector<Command> accountCommands() {
  return {
      {{"inbox"}, {"json"}, cmdInbox},
      {{"read"}, {}, cmdRead},
      {{"delete"}, {}, cmdDelete},
      {{"send"}, {}, cmdSend},
      {{"sent"}, {}, cmdSent},
      {{"drafts"}, {}, cmdDrafts},
      {{"contacts"}, {"json"}, cmdContacts},
      {{"contact", "add"}, {}, cmdContactAdd},
      {{"drive", "ls"}, {}, cmdDriveLs},
      {{"drive", "put"}, {}, cmdDrivePut},
      {{"drive", "get"}, {}, cmdDriveGet},
      {{"drive", "mkdir"}, {}, cmdDriveMkdir},
      {{"drive", "mv"}, {}, cmdDriveMv},
      {{"drive", "rm"}, {}, cmdDriveRm},
      {{"drive", "usage"}, {}, cmdDriveUsage},
      {{"statement"}, {"csv"}, cmdStatement},
      {{"mail", "decode"}, {}, cmdMailDecode},
      {{"state", "open"}, {}, cmdStateOpen},
  };
}

}  // namespace cli
