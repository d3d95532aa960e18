#pragma once
// The widget-free half of the address book, the settings and the statement:
// the contact field table, what a settings save decides, the autostart entry
// and the statement's row texts. Tested without a display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/client.h"
#include "core/config.h"
#include "core/statedoc.h"

namespace app {

struct abField {
  const char* key;    // the field's JSON key
  const char* label;  // shown in the form and on the card
  std::string core::Contact::*member;
};
// The sixteen contact fields in the order the form and the card show them.
const std::vector<abField>& abFields();
// Unknown keys write nothing and read as empty.
void setContactField(core::Contact& c, std::string_view key, std::string value);
std::string getContactField(const core::Contact& c, std::string_view key);

// "Zeit · Art · N sats[ · 0.1234 €][ · Ref]"
std::string statementRowText(const core::StatementRow& r);

// What one press of the settings' save button did.
struct SettingsOutcome {
  std::optional<std::string> refused;   // a toast; nothing was changed
  std::optional<base::Error> saveError;  // the file was not written (memory keeps the values)
  bool rebuildClient = false;            // the Tor setting changed
  std::vector<std::string> toasts;       // in order, after a successful save
  std::string logLine;                   // "settings: …"
};
// Checks the three texts, stores them in cfg and saves it. The caller rebuilds
// the client when asked and shows the toasts.
SettingsOutcome saveSettingsTo(core::Config& cfg, std::string_view relayText, std::string_view torText,
                               std::string_view cacheText);
// A trimmed decimal integer; anything else is 0.
std::int64_t parseCacheMB(std::string_view text);

inline constexpr const char* AppID = "org.corvex.Tovra";
// $XDG_CONFIG_HOME/autostart/<app id>.desktop, else ~/.config/autostart/…
base::Result<std::string> autostartDesktopPath();
bool autostartEnabled();
// $APPIMAGE when set, else the running program with links resolved.
base::Result<std::string> autostartProgram();
std::string autostartEntry(const std::string& program);
base::Status setAutostart(bool on);

}  // namespace app
