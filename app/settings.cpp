// The settings page (relay, Tor, cache size, autostart) and the account statement.
#include <thread>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/pagelogic.h"
#include "base/csv.h"
#include "base/log.h"

namespace app {

namespace {

using namespace std::chrono_literals;

GtkWidget* heading(const char* text) {
  GtkWidget* l = newLabel(text, {"heading"});
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_widget_set_margin_top(l, 10);
  return l;
}

GtkWidget* entryRow(GtkWidget* box, const char* label, const std::string& value) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* l = newLabel(label, {"dim-label"});
  gtk_widget_set_size_request(l, 170, -1);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  GtkWidget* e = gtk_entry_new();
  gtk_widget_set_hexpand(e, TRUE);
  gtk_editable_set_text(GTK_EDITABLE(e), value.c_str());
  gtk_box_append(GTK_BOX(row), l);
  gtk_box_append(GTK_BOX(row), e);
  gtk_box_append(GTK_BOX(box), row);
  return e;
}

gboolean onAutostartSet(GtkSwitch* sw, gboolean state, gpointer p) {
  auto* ui = static_cast<App*>(p);
  if (auto st = setAutostart(state); !st) {
    ui->errToast(st.error());
    // Back to where it was, without running this handler again.
    g_signal_handlers_block_by_func(sw, reinterpret_cast<gpointer>(onAutostartSet), p);
    gtk_switch_set_active(sw, !state);
    gtk_switch_set_state(sw, !state);
    g_signal_handlers_unblock_by_func(sw, reinterpret_cast<gpointer>(onAutostartSet), p);
    return TRUE;
  }
  gtk_switch_set_state(sw, state);
  ui->toast(state ? "Autostart aktiviert" : "Autostart deaktiviert");
  return TRUE;
}

}  // namespace

GtkWidget* App::buildSettingsPage() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_margin_top(box, 14);
  gtk_widget_set_margin_bottom(box, 14);

  gtk_box_append(GTK_BOX(box), heading("Verbindung"));
  cfgRelayEntry = entryRow(box, "Home-Relay (URL):", cfg->Relay);
  cfgTorEntry = entryRow(box, "Tor SOCKS5:", cfg->TorSocks);
  GtkWidget* hint = newLabel(
      "Etappe T: z. B. 127.0.0.1:9050 — erreicht .onion-Relays und kapselt den Client-Traffic in Tor. Leer = direkt.",
      {"dim-label", "caption"});
  gtk_label_set_wrap(GTK_LABEL(hint), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(hint), PANGO_ELLIPSIZE_NONE);
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_box_append(GTK_BOX(box), hint);

  gtk_box_append(GTK_BOX(box), heading("Speicher"));
  cfgCacheEntry = entryRow(box, "Cache (MiB):", std::to_string(cfg->CacheMB > 0 ? cfg->CacheMB : 32));

  gtk_box_append(GTK_BOX(box), heading("Start"));
  GtkWidget* autoRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* autoLabel = newLabel("Autostart (Anmeldung)", {"dim-label"});
  gtk_widget_set_size_request(autoLabel, 170, -1);
  gtk_label_set_xalign(GTK_LABEL(autoLabel), 0);
  cfgAutoSwitch = gtk_switch_new();
  gtk_switch_set_active(GTK_SWITCH(cfgAutoSwitch), autostartEnabled());
  g_signal_connect(cfgAutoSwitch, "state-set", G_CALLBACK(onAutostartSet), this);
  gtk_box_append(GTK_BOX(autoRow), autoLabel);
  gtk_box_append(GTK_BOX(autoRow), cfgAutoSwitch);
  gtk_box_append(GTK_BOX(box), autoRow);

  GtkWidget* save = gtk_button_new_with_label(" Einstellungen speichern");
  gtk_widget_add_css_class(save, "suggested-action");
  gtk_widget_set_halign(save, GTK_ALIGN_START);
  g_signal_connect(save, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     auto* ui = static_cast<App*>(p);
                     if (ui->win) ui->saveSettings();
                   }),
                   this);
  gtk_box_append(GTK_BOX(box), save);

  gtk_box_append(GTK_BOX(box), heading("💶 Umsätze"));
  GtkWidget* umsRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* refresh = gtk_button_new_with_label("🔄 Aktualisieren");
  g_signal_connect(refresh, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     auto* ui = static_cast<App*>(p);
                     if (ui->win) ui->refreshStatement();
                   }),
                   this);
  GtkWidget* csv = gtk_button_new_with_label("⬇ CSV exportieren…");
  g_signal_connect(csv, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     auto* ui = static_cast<App*>(p);
                     if (ui->win) ui->exportStatementCSV();
                   }),
                   this);
  umsStatus = newLabel("", {"dim-label", "caption"});
  gtk_box_append(GTK_BOX(umsRow), refresh);
  gtk_box_append(GTK_BOX(umsRow), csv);
  gtk_box_append(GTK_BOX(umsRow), umsStatus);
  gtk_box_append(GTK_BOX(box), umsRow);

  GtkWidget* listBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_vexpand(listBox, TRUE);
  umsList = gtk_list_box_new();
  gtk_widget_add_css_class(umsList, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(umsList), GTK_SELECTION_NONE);
  gtk_box_append(GTK_BOX(listBox), umsList);
  gtk_box_append(GTK_BOX(box), listBox);

  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), box);
  return scroll;
}

void App::saveSettings() {
  auto out = saveSettingsTo(*cfg, gtk_editable_get_text(GTK_EDITABLE(cfgRelayEntry)),
                            gtk_editable_get_text(GTK_EDITABLE(cfgTorEntry)),
                            gtk_editable_get_text(GTK_EDITABLE(cfgCacheEntry)));
  if (out.refused) {
    toast(*out.refused);
    return;
  }
  if (out.saveError) {
    errToast(*out.saveError);
    return;
  }
  if (out.rebuildClient && priv) setClient(core::NewClient(*cfg, *priv));
  for (const auto& t : out.toasts) toast(t);
  base::logf("%s", out.logLine);
}

void App::refreshStatement() {
  if (umsStatus) gtk_label_set_text(GTK_LABEL(umsStatus), "lade…");
  std::thread([this] {
    auto c = client();
    auto [ctx, cancel] = base::Context::background().withTimeout(30s);
    auto rows = c->Statement(ctx);
    cancel();
    postToMain([this, rows = std::move(rows)] {
      if (!win || !umsStatus) return;
      if (!rows) {
        gtk_label_set_text(GTK_LABEL(umsStatus), ("Fehler: " + rows.error().message()).c_str());
        return;
      }
      while (GtkWidget* child = gtk_widget_get_first_child(umsList)) gtk_list_box_remove(GTK_LIST_BOX(umsList), child);
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        GtkWidget* l = newLabel(statementRowText(*it), {"caption"});
        gtk_label_set_xalign(GTK_LABEL(l), 0);
        gtk_list_box_append(GTK_LIST_BOX(umsList), l);
      }
      gtk_label_set_text(GTK_LABEL(umsStatus), base::format("%d Buchungen", rows->size()).c_str());
    });
  }).detach();
}

void App::exportStatementCSV() {
  fileSave(win, "statement.csv", "Umsätze als CSV speichern", [this](std::string path) {
    std::thread([this, path] {
      auto c = client();
      auto [ctx, cancel] = base::Context::background().withTimeout(30s);
      auto csv = c->CsvStatement(ctx);
      cancel();
      postToMain([this, csv = std::move(csv), path] {
        if (!csv) {
          errToast(csv.error());
          return;
        }
        // Cells a spreadsheet would evaluate are neutralised, whatever the relay sent.
        std::string safe = base::neutraliseCsv(base::asText(*csv));
        if (auto st = writeFileAbs(path, base::asBytes(safe)); !st) {
          errToast(st.error());
          return;
        }
        toast("CSV gespeichert");
      });
    }).detach();
  });
}

}  // namespace app
