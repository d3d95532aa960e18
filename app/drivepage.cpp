// The drive page: the current folder's details, uploads, downloads, renames,
// deletions, new folders, and the quota with the offer to buy more space.
#include <thread>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/listlogic.h"
#include "app/pagelogic.h"
#include "base/format.h"
#include "base/log.h"
#include "core/drive.h"
#include "core/sanitize.h"

namespace app {

namespace {

using namespace std::chrono_literals;

GtkWidget* button(const char* label, const char* cls, void (*onClick)(GtkButton*, gpointer), App* a) {
  GtkWidget* b = gtk_button_new_with_label(label);
  if (cls) gtk_widget_add_css_class(b, cls);
  g_signal_connect(b, "clicked", G_CALLBACK(onClick), a);
  return b;
}

std::string orNone(const std::string& s) { return s.empty() ? "—" : s; }

}  // namespace

std::vector<core::DriveEntry> App::driveEntries() {
  std::scoped_lock lock(mu);
  return driveEntriesOf(st.doc, driveParent);
}

std::string App::driveCrumbName() {
  std::scoped_lock lock(mu);
  return driveCrumbNameOf(st.doc, driveParent);
}

GtkWidget* App::buildDrvPage() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_margin_top(box, 14);

  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* title = newLabel("🗂 Laufwerk", {"title-1"});
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_box_append(GTK_BOX(head), title);
  drvHomeBtn = button("🏠", "flat", +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (!ui || !ui->win) return;
    {
      std::scoped_lock lock(ui->mu);
      ui->driveParent.clear();
    }
    ui->refreshFolderList();
  }, this);
  gtk_widget_set_tooltip_text(drvHomeBtn, "Zum obersten Ordner");
  gtk_accessible_update_property(GTK_ACCESSIBLE(drvHomeBtn), GTK_ACCESSIBLE_PROPERTY_LABEL, "Zum obersten Ordner", -1);
  gtk_box_append(GTK_BOX(head), drvHomeBtn);
  gtk_box_append(GTK_BOX(box), head);

  drvInfo = gtk_label_new("Datei auswählen — oder oben eine neue Datei hochladen.");
  gtk_label_set_xalign(GTK_LABEL(drvInfo), 0);
  gtk_label_set_wrap(GTK_LABEL(drvInfo), TRUE);
  gtk_box_append(GTK_BOX(box), drvInfo);

  GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_append(GTK_BOX(actions), button("📤 Datei hochladen", nullptr, +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
                   if (ui && ui->win) ui->driveUpload();
                 }, this));
  gtk_box_append(GTK_BOX(actions), button("＋ Ordner", nullptr, +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
                   if (ui && ui->win) ui->driveMkdir();
                 }, this));
  drvDownBtn = button("⬇ Herunterladen", "suggested-action", +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->driveDownload();
  }, this);
  drvRenameBtn = button("✏️ Umbenennen", nullptr, +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->driveRename();
  }, this);
  drvDelBtn = button("🗑 Löschen", "destructive-action", +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->driveDelete();
  }, this);
  for (GtkWidget* b : {drvDownBtn, drvRenameBtn, drvDelBtn}) {
    gtk_widget_set_sensitive(b, FALSE);
    gtk_box_append(GTK_BOX(actions), b);
  }
  gtk_box_append(GTK_BOX(box), actions);

  GtkWidget* quotaRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(quotaRow, 8);
  drvQuotaLabel = newLabel("— / —", {"dim-label", "caption"});
  drvQuota = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  gtk_widget_set_hexpand(GTK_WIDGET(drvQuota), TRUE);
  gtk_widget_set_valign(GTK_WIDGET(drvQuota), GTK_ALIGN_CENTER);
  drvTierBtn = button("＋ Speicher kaufen", nullptr, +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->buyTier();
  }, this);
  gtk_widget_set_visible(drvTierBtn, FALSE);
  gtk_box_append(GTK_BOX(quotaRow), drvQuotaLabel);
  gtk_box_append(GTK_BOX(quotaRow), GTK_WIDGET(drvQuota));
  gtk_box_append(GTK_BOX(quotaRow), drvTierBtn);
  gtk_box_append(GTK_BOX(box), quotaRow);
  // The button row is wider than the pane at the window's default size; the
  // page scrolls sideways rather than cutting buttons off.
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), box);
  return scroll;
}

void App::openDrive(const std::string& key) {
  if (key.size() < 2) return;
  const std::string id = key.substr(2);
  std::optional<core::DriveEntry> e;
  {
    std::scoped_lock lock(mu);
    auto it = st.doc.Files.find(id);
    if (it == st.doc.Files.end() || it->second.Gone != 0) return;
    e = it->second;
    if (e->Kind == "d") driveParent = e->ID;
    else curFileID = e->ID;
  }
  if (e->Kind == "d") {
    refreshFolderList();
    return;
  }
  std::string info = "📄 " + e->Name + "\n" +
                     base::format("Größe: %s · gespeichert (verschlüsselt): %s", fmtSize(e->SizePlain), fmtSize(e->Size)) +
                     "\nTyp: " + orNone(e->Mime);
  if (const auto crumb = driveCrumbName(); !crumb.empty()) info += "\nPfad: /" + crumb;
  if (!win) return;
  gtk_label_set_text(GTK_LABEL(drvInfo), info.c_str());
  gtk_widget_set_sensitive(drvDownBtn, !e->Msha.empty());
  gtk_widget_set_sensitive(drvRenameBtn, TRUE);
  gtk_widget_set_sensitive(drvDelBtn, TRUE);
  gtk_stack_set_visible_child_name(stack, "drv");
}

void App::driveUpload() {
  compat::fileOpen(win, "Datei ins Laufwerk legen", [this](std::string path) {
    if (path.empty()) {
      toast("Nur lokale Dateien werden unterstützt");
      return;
    }
    uploadDrivePath(path);
  });
}

void App::uploadDrivePath(const std::string& path) {
  std::thread([this, path] {
    auto data = readFileAbs(path);
    if (!data) {
      auto err = data.error();
      postToMain([this, err] { errToast(err); });
      return;
    }
    std::string parent;
    {
      std::scoped_lock lock(mu);
      parent = driveParent;
    }
    const std::string name = basename(path);
    const std::string status = base::format("Lade %s hoch (%s)…", name, fmtSize(static_cast<std::int64_t>(data->size())));
    postToMain([this, status] { setStatus(status); });
    auto c = client();
    auto [ctx, cancel] = base::Context::background().withTimeout(600s);
    auto res = core::UploadFile(ctx, *c, *priv, st.doc, mu, *data, name, core::MimeByName(path), parent,
                                [this](const std::string& p) { postToMain([this, p] { setStatus(p); }); });
    cancel();
    base::wipe(data->data(), data->size());
    postToMain([this, res = std::move(res)] {
      if (!res) {
        setStatus("Hochladen fehlgeschlagen");
        errToast(res.error());
        return;
      }
      base::logf("drive upload ok id=%s name=%q", res->ID, res->Name);
      schedulePush();
      if (!win) return;
      refreshFolderList();
      refreshDriveQuota();
      setStatus("Hochgeladen: " + res->Name);
      toast("Datei im Laufwerk gespeichert");
    });
  }).detach();
}

void App::driveMkdir() {
  promptText("Neuer Ordner", "Name:", "", [this](std::string answer) {
    const std::string name(base::trimSpace(answer));
    if (name.empty()) return;
    {
      std::scoped_lock lock(mu);
      core::Mkdir(st.doc, name, driveParent);
    }
    schedulePush();
    refreshFolderList();
  });
}

void App::driveRename() {
  std::string id, current;
  {
    std::scoped_lock lock(mu);
    auto it = st.doc.Files.find(curFileID);
    if (it == st.doc.Files.end() || it->second.Gone != 0) return;
    id = it->first;
    current = it->second.Name;
  }
  promptText("Umbenennen", "Neuer Name:", current, [this, id, current](std::string answer) {
    const std::string name(base::trimSpace(answer));
    if (name.empty() || name == current) return;
    base::Status st2;
    {
      std::scoped_lock lock(mu);
      st2 = core::RenameFile(st.doc, id, name);
    }
    if (!st2) {
      errToast(st2.error());
      return;
    }
    schedulePush();
    refreshFolderList();
  });
}

void App::driveDelete() {
  std::string id, name;
  {
    std::scoped_lock lock(mu);
    auto it = st.doc.Files.find(curFileID);
    if (it == st.doc.Files.end()) return;
    id = it->first;
    name = it->second.Name;
  }
  confirm("🗑 „" + name + "“ entfernen? Die Server-Blobs werden freigegeben.", [this, id](bool ok) {
    if (!ok) return;
    // The tombstone goes to the relay first; the blobs are released after the
    // relay acknowledged it (core::doPush), so no device keeps a live entry
    // whose blobs are gone.
    base::Result<std::string> res;
    {
      std::scoped_lock lock(mu);
      res = core::BuryFile(st.doc, id);
      if (res && !res->empty()) st.releaseQueue.push_back(*res);
    }
    if (!res) {
      errToast(res.error());
      return;
    }
    schedulePush();
    if (!win) return;
    refreshFolderList();
    gtk_label_set_text(GTK_LABEL(drvInfo), "Gelöscht.");
    for (GtkWidget* b : {drvDownBtn, drvDelBtn, drvRenameBtn}) gtk_widget_set_sensitive(b, FALSE);
  });
}

void App::driveDownload() {
  std::string id, name;
  {
    std::scoped_lock lock(mu);
    auto it = st.doc.Files.find(curFileID);
    if (it == st.doc.Files.end() || it->second.Msha.empty()) return;
    id = it->first;
    name = it->second.Name;
  }
  fileSave(win, name, "Datei speichern unter", [this, id, name](std::string path) {
    std::thread([this, id, name, path] {
      postToMain([this, name] { setStatus("Lade „" + name + "“ herunter…"); });
      auto c = client();
      auto [ctx, cancel] = base::Context::background().withTimeout(600s);
      auto data = core::DownloadFile(ctx, *c, *priv, st.doc, mu, id);
      cancel();
      if (!data) {
        auto err = data.error();
        postToMain([this, err] {
          setStatus("Download fehlgeschlagen");
          errToast(err);
        });
        return;
      }
      auto written = writeFileAbs(path, *data);
      base::wipe(data->data(), data->size());
      postToMain([this, written, path] {
        if (!written) {
          errToast(written.error());
          return;
        }
        setStatus("Gespeichert: " + basename(path));
        toast("Datei gespeichert");
      });
    }).detach();
  });
}

void App::refreshDriveQuota() {
  std::thread([this] {
    auto c = client();
    if (!c) return;
    auto [ctx, cancel] = base::Context::background().withTimeout(30s);
    auto usage = c->DriveUsage(ctx);
    cancel();
    if (!usage) {
      base::logf("drive usage: %v", usage.error());
      return;
    }
    postToMain([this, u = *usage] {
      if (!win) return;
      const double frac =
          u.QuotaBytes > 0 ? static_cast<double>(u.UsedBytes) / static_cast<double>(u.QuotaBytes) : 0.0;
      gtk_progress_bar_set_fraction(drvQuota, frac);
      gtk_label_set_text(GTK_LABEL(drvQuotaLabel),
                         base::format("%s / %s", fmtSize(u.UsedBytes), fmtSize(u.QuotaBytes)).c_str());
      drvTiers = u.Tiers;
      if (!u.Tiers.empty()) {
        gtk_button_set_label(GTK_BUTTON(drvTierBtn),
                             base::format("＋ %d GB für %d sats", u.Tiers[0].GB, u.Tiers[0].Sats).c_str());
        gtk_widget_set_visible(drvTierBtn, u.Enabled);
      }
    });
  }).detach();
}

void App::buyTier() {
  if (drvTiers.empty()) return;
  const auto tier = drvTiers[0];
  confirm(base::format("Speicherstufe kaufen: %d GB für %d sats?", tier.GB, tier.Sats), [this](bool ok) {
    if (!ok) return;
    std::thread([this] {
      auto c = client();
      auto [ctx, cancel] = base::Context::background().withTimeout(30s);
      auto res = c->BuyTier(ctx, 0);
      cancel();
      postToMain([this, res] {
        if (!res) {
          errToast(res.error());
          return;
        }
        toast("Speicherstufe gekauft");
        refreshDriveQuota();
      });
    }).detach();
  });
}

}  // namespace app
