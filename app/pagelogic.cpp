/*
 * Holds the widget-free logic behind the address book, the settings page, the autostart entry and
 * the statement rows. Contact fields are reached through one static table that maps JSON keys to
 * member pointers; the setter and getter scan it by key. saveSettingsTo checks the relay, the Tor
 * address and the cache size in that order, and changes cfg only once all of them pass. It then
 * saves and reports through SettingsOutcome what the caller should rebuild and which toasts to
 * show. The autostart functions compute the path, the program and the entry text, and setAutostart
 * writes or removes that file.
 */
#include "app/pagelogic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"

namespace app {

const std::vector<abField>& abFields() {
  // Built once on the first call; every later call returns the same table.
  static const std::vector<abField> fields = {
      {"name", "Name (Anzeige)", &core::Contact::Name}, {"given", "Vorname", &core::Contact::Given},
      {"org", "Organisation", &core::Contact::Org},     {"title", "Rolle", &core::Contact::Title},
      {"url", "Web", &core::Contact::URL},              {"cell", "Mobil", &core::Contact::Cell},
      {"phone", "Telefon", &core::Contact::Phone},      {"fax", "Fax", &core::Contact::Fax},
      {"email", "E-Mail", &core::Contact::Email},       {"addr", "Adresse", &core::Contact::Addr},
      {"lnaddr", "LN-Adresse", &core::Contact::Lnaddr}, {"btc", "BTC", &core::Contact::BTC},
      {"crypto", "Crypto", &core::Contact::Crypto},     {"pubkey", "Public Key", &core::Contact::Pubkey},
      {"pgp", "PGP", &core::Contact::PGP},              {"note", "Notiz", &core::Contact::Note},
  };
  return fields;
}

// A linear scan over the table in which the first matching key wins; a key that matches none
// leaves c untouched.
void setContactField(core::Contact& c, std::string_view key, std::string value) {
  for (const auto& f : abFields())
    if (key == f.key) {
      c.*f.member = std::move(value);
      return;
    }
}

std::string getContactField(const core::Contact& c, std::string_view key) {
  for (const auto& f : abFields())
    if (key == f.key) return c.*f.member;
  return "";
}

std::string statementRowText(const core::StatementRow& r) {
  std::string s = base::format("%s · %s · %d sats", r.Zeit, core::artLabel(r.Art), r.Sat);
  if (r.Eur) {
    char buf[64];
    // Four decimals, e.g. 0.5 gives " · 0.5000 €".
    std::snprintf(buf, sizeof buf, " · %.4f €", *r.Eur);
    s += buf;
  }
  if (!r.Ref.empty()) s += " · " + r.Ref;
  return s;
}

std::int64_t parseCacheMB(std::string_view text) {
  const std::string t(base::trimSpace(text));
  std::int64_t v = 0;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // A leading '+' is skipped because from_chars does not accept it. " +12 " gives 12, while "12MB"
  // stops before "MB" so p != last and the result is 0; overflow also gives 0.
  if (!t.empty() && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (t.empty() || ec != std::errc() || p != last) return 0;
  return v;
}

SettingsOutcome saveSettingsTo(core::Config& cfg, std::string_view relayText, std::string_view torText,
                               std::string_view cacheText) {
  SettingsOutcome out;
  std::string relay(base::trimSpace(relayText));
  const std::string tor(base::trimSpace(torText));
  const std::int64_t cache = parseCacheMB(cacheText);
  // Each refusal returns before cfg is touched, so a refused save changes nothing.
  if (relay.empty()) {
    out.refused = "Relay-URL fehlt";
    return out;
  }
  // What the next start would refuse is refused now, not after the restart.
  auto normalized = core::NormalizeRelayURL(relay);
  if (!normalized) {
    out.refused = "Ungültige Relay-URL (http:// oder https://, ohne ? und #)";
    return out;
  }
  relay = std::move(*normalized);
  if (!tor.empty() && !core::ParseTorSocks(tor)) {
    out.refused = "Ungültige Tor-SOCKS5-Adresse (z. B. 127.0.0.1:9050)";
    return out;
  }
  // The previous values are kept so that, after saving, the outcome can tell what actually
  // changed.
  const std::string oldRelay = cfg.Relay;
  const std::string oldTor = cfg.TorSocks;
  cfg.Relay = relay;
  cfg.TorSocks = tor;
  // Zero and negative sizes are stored as 0.
  cfg.CacheMB = cache > 0 ? cache : 0;
  // On a failed save cfg already holds the new values, but rebuildClient stays false and no toasts
  // are added.
  if (auto st = cfg.Save(); !st) {
    out.saveError = st.error();
    return out;
  }
  if (tor != oldTor) {
    out.rebuildClient = true;
    out.toasts.push_back("Tor-Einstellung aktiv (sofort)");
  }
  // A relay change takes the only remaining toast. The cache toast appears only when the relay is
  // unchanged and a nonzero size was entered, even if it equals the stored one.
  if (relay != oldRelay)
    out.toasts.push_back("Relay-Wechsel wirksam nach Neustart");
  else if (cache != 0)
    out.toasts.push_back("Gespeichert — Cache-Größe gilt nach Neustart");
  out.logLine = base::format("settings: relay=%s tor=%q cacheMB=%d", relay, tor, cfg.CacheMB);
  return out;
}

base::Result<std::string> autostartDesktopPath() {
  std::string dir;
  // An empty XDG_CONFIG_HOME counts as unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    dir = x;
  } else {
    auto home = base::homeDir();
    if (!home) return base::failf("autostart: %w", home.error());
    dir = base::joinPath(*home, ".config");
  }
  return base::joinPath(base::joinPath(dir, "autostart"), std::string(AppID) + ".desktop");
}

bool autostartEnabled() {
  auto p = autostartDesktopPath();
  if (!p) return false;
  struct stat sb {};
  // stat follows links; a directory at that path counts as not enabled.
  return ::stat(p->c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

base::Result<std::string> autostartProgram() {
  // A set APPIMAGE is returned as it stands, without resolving it.
  if (const char* a = std::getenv("APPIMAGE"); a && *a) return std::string(a);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::failf("autostart: executable: %s", ec.message());
  auto resolved = std::filesystem::canonical(exe, ec);
  // If resolving fails, the unresolved target of /proc/self/exe is used instead.
  return ec ? exe.string() : resolved.string();
}

std::string autostartEntry(const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=corvex\nExec=" + program +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

base::Status setAutostart(bool on) {
  auto path = autostartDesktopPath();
  if (!path) return base::fail(path.error());
  if (!on) {
    // A missing file (ENOENT) counts as success, so turning autostart off twice does not fail.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::fail(base::errnoError("remove", *path, errno));
    return {};
  }
  auto prog = autostartProgram();
  if (!prog) return base::fail(prog.error());
  // The autostart directory is created with 0755 before the entry is written.
  if (auto st = base::makeDirs(base::dirName(*path), 0755); !st) return st;
  const std::string entry = autostartEntry(*prog);
  if (auto st = base::writeFile(*path, base::asBytes(entry), 0644); !st) return st;
  // writeFile keeps the mode of a file that was there; the entry is meant to be 0644.
  ::chmod(path->c_str(), 0644);
  return {};
}

}  // namespace app
