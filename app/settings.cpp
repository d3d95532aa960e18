// The settings page (relay, Tor, cache size, autostart) and the account statement.
#include "app/settings.h"

#include <adwaita.h>

#include <memory>
#include <thread>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/listlogic.h"
#include "app/pagelogic.h"
#include "base/csv.h"
#include "base/log.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// A section title, left-aligned, with 10 pixels above it to set it off from the section before.
GtkWidget* heading(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_widget_add_css_class(l, "heading");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_widget_set_margin_top(l, 10);
  return l;
}

// PANGO_WRAP_WORD_CHAR also breaks inside a word, so a long URL or key without spaces cannot force
// the page wider than the window.
GtkWidget* wrapLabel(const std::string& text, std::initializer_list<const char*> classes = {}) {
  GtkWidget* l = gtk_label_new(text.c_str());
  for (const char* c : classes) gtk_widget_add_css_class(l, c);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  return l;
}

// A label and its entry; the label goes above the entry where the page is
// too narrow for both on one line.
GtkWidget* entryRow(GtkWidget* box, const char* label, const std::string& value) {
  GtkWidget* row = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(row), GTK_SELECTION_NONE);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(row), 2);
  gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(row), 1);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(row), FALSE);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(row), 8);
  GtkWidget* l = wrapLabel(label, {"dim-label"});
  // The 170 and 260 pixel minimum widths decide when the pair no longer fits side by side and the
  // flow box moves the entry to its own line.
  gtk_widget_set_size_request(l, 170, -1);
  GtkWidget* e = gtk_entry_new();
  gtk_widget_set_hexpand(e, TRUE);
  gtk_widget_set_size_request(e, 260, -1);
  gtk_editable_set_text(GTK_EDITABLE(e), value.c_str());
  // The visible label is a separate widget not linked to the entry, so screen readers get the
  // entry's name through this property.
  gtk_accessible_update_property(GTK_ACCESSIBLE(e), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
  gtk_flow_box_append(GTK_FLOW_BOX(row), l);
  gtk_flow_box_append(GTK_FLOW_BOX(row), e);
  gtk_box_append(GTK_BOX(box), row);
  // The entry, not the row, is returned, since save reads the text back from the entry.
  return e;
}

template <class F>
void onClicked(GtkWidget* b, F fn) {
  // The callable is moved to the heap and passed as user data; the destroy notifier deletes it
  // when the handler is disconnected, so captured state lives as long as the connection. The unary
  // plus turns the captureless trampoline into a plain function pointer for G_CALLBACK.
  g_signal_connect_data(
      b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<F*>(data))(); }), new F(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

}  // namespace

// Returning TRUE from state-set tells GTK the handler manages the switch state itself, so the
// state only follows the request once setAutostart has reported success.
gboolean SettingsPage::onAutostartSet(GtkSwitch* sw, gboolean state, gpointer self) {
  auto* p = static_cast<SettingsPage*>(self);
  if (auto st = setAutostart(state); !st) {
    p->host_.errToast(st.error());
    // Back to where it was, without running this handler again.
    g_signal_handlers_block_by_func(sw, reinterpret_cast<gpointer>(onAutostartSet), self);
    // Both active and state are reset, so the knob position and the reported state agree again.
    gtk_switch_set_active(sw, !state);
    gtk_switch_set_state(sw, !state);
    g_signal_handlers_unblock_by_func(sw, reinterpret_cast<gpointer>(onAutostartSet), self);
    return TRUE;
  }
  gtk_switch_set_state(sw, state);
  p->host_.toast(state ? "Autostart aktiviert" : "Autostart deaktiviert");
  return TRUE;
}

SettingsPage::SettingsPage(PageHost& host) : host_(host) {
  const core::Config& cfg = host_.config();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_margin_top(box, 14);
  gtk_widget_set_margin_bottom(box, 14);

  gtk_box_append(GTK_BOX(box), heading("Verbindung"));
  relayEntry_ = entryRow(box, "Home-Relay (URL):", cfg.Relay);
  torEntry_ = entryRow(box, "Tor SOCKS5:", cfg.TorSocks);
  gtk_box_append(GTK_BOX(box),
                 wrapLabel("Etappe T: z. B. 127.0.0.1:9050 — erreicht .onion-Relays und kapselt den Client-Traffic in "
                           "Tor. Leer = direkt.",
                           {"dim-label", "caption"}));

  gtk_box_append(GTK_BOX(box), heading("Speicher"));
  // A configured size of zero or less is shown as 32.
  cacheEntry_ = entryRow(box, "Cache (MiB):", std::to_string(cfg.CacheMB > 0 ? cfg.CacheMB : 32));

  gtk_box_append(GTK_BOX(box), heading("Start"));
  GtkWidget* autoRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* autoLabel = wrapLabel("Autostart (Anmeldung)", {"dim-label"});
  gtk_widget_set_size_request(autoLabel, 170, -1);
  autoSwitch_ = gtk_switch_new();
  gtk_widget_set_valign(autoSwitch_, GTK_ALIGN_CENTER);
  // The initial position is set before the handler is connected, so showing the current setting
  // does not write it back through setAutostart.
  gtk_switch_set_active(GTK_SWITCH(autoSwitch_), autostartEnabled());
  gtk_accessible_update_property(GTK_ACCESSIBLE(autoSwitch_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Autostart (Anmeldung)", -1);
  g_signal_connect(autoSwitch_, "state-set", G_CALLBACK(onAutostartSet), this);
  gtk_box_append(GTK_BOX(autoRow), autoLabel);
  gtk_box_append(GTK_BOX(autoRow), autoSwitch_);
  gtk_box_append(GTK_BOX(box), autoRow);

  GtkWidget* save = gtk_button_new_with_label(" Einstellungen speichern");
  gtk_widget_add_css_class(save, "suggested-action");
  gtk_widget_set_halign(save, GTK_ALIGN_START);
  onClicked(save, [this] { this->save(); });
  gtk_box_append(GTK_BOX(box), save);

  gtk_box_append(GTK_BOX(box), heading("💶 Umsätze"));
  // The buttons wrap where the page is narrow; the status goes under them.
  GtkWidget* umsRow = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(umsRow), GTK_SELECTION_NONE);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(umsRow), FALSE);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(umsRow), 8);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(umsRow), 8);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(umsRow), 4);
  GtkWidget* refresh = gtk_button_new_with_label("🔄 Aktualisieren");
  onClicked(refresh, [this] { refreshStatement(); });
  GtkWidget* csv = gtk_button_new_with_label("⬇ CSV exportieren…");
  onClicked(csv, [this] { exportCSV(); });
  for (GtkWidget* b : {refresh, csv}) {
    gtk_widget_set_halign(b, GTK_ALIGN_START);
    gtk_flow_box_append(GTK_FLOW_BOX(umsRow), b);
  }
  gtk_box_append(GTK_BOX(box), umsRow);
  umsStatus_ = wrapLabel("", {"dim-label", "caption"});
  gtk_widget_set_name(umsStatus_, "statement-status");
  gtk_box_append(GTK_BOX(box), umsStatus_);

  umsList_ = gtk_list_box_new();
  gtk_widget_set_name(umsList_, "statement-list");
  gtk_widget_add_css_class(umsList_, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(umsList_), GTK_SELECTION_NONE);
  gtk_widget_set_vexpand(umsList_, FALSE);
  gtk_box_append(GTK_BOX(box), umsList_);

  // Full width, scrolling inside the page; never wider than the window.
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), box);
  gtk_widget_set_hexpand(scroll, TRUE);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_widget_set_name(scroll, "settings-page");
  gtk_accessible_update_property(GTK_ACCESSIBLE(scroll), GTK_ACCESSIBLE_PROPERTY_LABEL, "Einstellungsseite", -1);
  root_ = scroll;
}

void SettingsPage::save() {
  // Parsing, validation and writing happen in saveSettingsTo; a refusal or a save error ends the
  // method before the client is touched.
  core::Config& cfg = host_.config();
  auto out = saveSettingsTo(cfg, gtk_editable_get_text(GTK_EDITABLE(relayEntry_)),
                            gtk_editable_get_text(GTK_EDITABLE(torEntry_)),
                            gtk_editable_get_text(GTK_EDITABLE(cacheEntry_)));
  if (out.refused) {
    host_.toast(*out.refused);
    return;
  }
  if (out.saveError) {
    host_.errToast(*out.saveError);
    return;
  }
  // The client is rebuilt only when the outcome asks for it and a key is loaded; before login
  // there is no key to build one with.
  if (out.rebuildClient && host_.key()) host_.setClient(core::NewClient(cfg, *host_.key()));
  for (const auto& t : out.toasts) host_.toast(t);
  base::logf("%s", out.logLine);
}

void SettingsPage::setStatementStatus(const std::string& text, bool error) {
  gtk_label_set_text(GTK_LABEL(umsStatus_), text.c_str());
  if (error) {
    // An error drops the dim caption look for the error class, and a normal message restores it,
    // so a success after a failure looks ordinary again.
    gtk_widget_remove_css_class(umsStatus_, "dim-label");
    gtk_widget_remove_css_class(umsStatus_, "caption");
    gtk_widget_add_css_class(umsStatus_, "error");
  } else {
    gtk_widget_remove_css_class(umsStatus_, "error");
    gtk_widget_add_css_class(umsStatus_, "dim-label");
    gtk_widget_add_css_class(umsStatus_, "caption");
  }
}

void SettingsPage::refreshStatement() {
  auto c = host_.client();
  if (!c) {
    setStatementStatus("Fehler: keine Verbindung zum Relay", true);
    return;
  }
  setStatementStatus("lade…", false);
  // Each call takes a new generation number: after two quick refreshes numbered 1 and 2, the
  // answer for 1 finds *g equal to 2 and is dropped.
  const int gen = ++*gen_;
  // The weak reference fails to lock once the page and its gen_ are gone, which keeps a late
  // callback away from this.
  std::weak_ptr<int> alive = gen_;
  std::thread([this, c, gen, alive] {
    // Each fetch is bounded to 30 seconds; cancel releases the context as soon as the answer is
    // in.
    auto [ctx, cancel] = base::Context::background().withTimeout(30s);
    auto rows = c->Statement(ctx);
    cancel();
    postToMain([this, gen, alive, rows = std::move(rows)] {
      auto g = alive.lock();
      // The answer is also dropped when the main window has been closed in the meantime.
      if (!g || *g != gen || !host_.window()) return;
      if (!rows) {
        setStatementStatus("Fehler: " + rows.error().message(), true);
        return;
      }
      while (GtkWidget* child = gtk_widget_get_first_child(umsList_)) gtk_list_box_remove(GTK_LIST_BOX(umsList_), child);
      // Rows are added in the reverse of the order the relay returned them.
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        GtkWidget* l = wrapLabel(statementRowText(*it), {"caption"});
        gtk_widget_set_margin_start(l, 10);
        gtk_widget_set_margin_end(l, 10);
        gtk_widget_set_margin_top(l, 4);
        gtk_widget_set_margin_bottom(l, 4);
        gtk_list_box_append(GTK_LIST_BOX(umsList_), l);
      }
      // The status becomes the row count, worded with the singular or plural noun by plural.
      setStatementStatus(plural(static_cast<std::int64_t>(rows->size()), "Buchung", "Buchungen"), false);
    });
  }).detach();
}

void SettingsPage::exportCSV() {
  // The file dialog comes first; the statement is fetched only after a path is chosen, on a worker
  // thread with the same 30 second limit.
  fileSave(host_.window(), "statement.csv", "Umsätze als CSV speichern", [this](std::string path) {
    auto c = host_.client();
    // Without a client the export ends silently, with no toast.
    if (!c) return;
    std::thread([this, c, path] {
      auto [ctx, cancel] = base::Context::background().withTimeout(30s);
      auto csv = c->CsvStatement(ctx);
      cancel();
      postToMain([this, csv = std::move(csv), path] {
        if (!csv) {
          host_.errToast(csv.error());
          return;
        }
        // Cells a spreadsheet would evaluate are neutralised, whatever the relay sent.
        std::string safe = base::neutraliseCsv(base::asText(*csv));
        // The neutralised text, not the relay's raw bytes, is written to the chosen path.
        if (auto st = writeFileAbs(path, base::asBytes(safe)); !st) {
          host_.errToast(st.error());
          return;
        }
        host_.toast("CSV gespeichert");
      });
    }).detach();
  });
}

// Does nothing until the settings page exists.
void App::refreshStatement() {
  if (settingsPage) settingsPage->refreshStatement();
}

}  // namespace app
