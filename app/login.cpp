// The passphrase dialog shown at start-up for a wrapped key file. Its only
// output is one string in App::loginResult: the accepted passphrase, or "" for
// a cancel.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/compat/compat.h"
#include "base/file.h"
#include "base/log.h"
#include "base/secure.h"
#include "core/config.h"
#include "cx1/crypto.h"

namespace app {

namespace {

struct LoginState {
  App* a = nullptr;
  std::string path;
  compat::Dialog* d = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* errLabel = nullptr;
  bool alive = true;     // false once the dialog closed; its widgets are gone then
  bool accepted = false;  // a passphrase was posted
};

void submit(const std::shared_ptr<LoginState>& st) {
  if (!st->alive) return;
  std::string pass = gtk_editable_get_text(GTK_EDITABLE(st->entry));
  auto key = core::LoadKeyFile(st->path, pass);
  if (!key) {
    gtk_label_set_text(GTK_LABEL(st->errLabel), ("Falsche Passphrase — " + key.error().message()).c_str());
    gtk_widget_set_visible(st->errLabel, TRUE);
    base::wipe(pass);
    return;
  }
  // The key itself is dropped here; start-up unwraps the file again.
  base::logf("login: Keyfile entsperrt");
  st->accepted = true;
  st->a->loginResult.post(std::move(pass));
  compat::dialogClose(st->d);
}

// Test hook for the end-to-end run: TOVRA_TEST_PASSPHRASES ("\n"-separated)
// is typed into the entry and submitted one by one, 300 ms apart, through the
// same handlers a user triggers. After each failed try the error label is logged.
struct TestFeed {
  std::shared_ptr<LoginState> st;
  std::vector<std::string> passes;
  std::size_t next = 0;
};

void startTestFeed(const std::shared_ptr<LoginState>& st) {
  const char* env = std::getenv("TOVRA_TEST_PASSPHRASES");
  if (!env) return;
  auto* feed = new TestFeed{st, {}, 0};
  std::string all = env;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = all.find('\n', i);
    feed->passes.push_back(all.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 300,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<TestFeed*>(data);
        if (!f->st->alive || f->next >= f->passes.size()) return G_SOURCE_REMOVE;
        gtk_editable_set_text(GTK_EDITABLE(f->st->entry), f->passes[f->next++].c_str());
        g_signal_emit_by_name(f->st->entry, "activate");
        if (f->st->alive)
          base::logf("login-test: label=%q", gtk_label_get_text(GTK_LABEL(f->st->errLabel)));
        return f->st->alive && f->next < f->passes.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      feed, [](gpointer data) { delete static_cast<TestFeed*>(data); });
}

}  // namespace

void showLoginDialog(GtkWindow* parent, const std::string& keyfile, App* a) {
  base::logf("login: Prompt für Keyfile %s", keyfile);
  auto data = base::readFile(keyfile);
  if (!data) {
    base::logf("login: kann Keyfile nicht lesen: %v", data.error());
    a->loginResult.post("");
    return;
  }
  bool wrapped = cx1::crypto::IsWrapped(base::asText(*data));
  base::wipe(*data);
  if (!wrapped) {
    base::logf("login: ungewrappte Keydatei — kein Passwort nötig");
    a->loginResult.post("");
    return;
  }

  auto st = std::make_shared<LoginState>();
  st->a = a;
  st->path = keyfile;
  st->d = compat::dialogNew("Passphrase", -1, -1);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  gtk_widget_set_margin_top(box, 16);
  gtk_widget_set_margin_bottom(box, 16);

  GtkWidget* prompt = newLabel("Gib die Passphrase für die Schlüsseldatei ein:");
  gtk_label_set_xalign(GTK_LABEL(prompt), 0);
  st->entry = gtk_password_entry_new();
  gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(st->entry), TRUE);
  st->errLabel = newLabel("", {"error"});
  gtk_label_set_xalign(GTK_LABEL(st->errLabel), 0);
  gtk_widget_set_visible(st->errLabel, FALSE);

  gtk_box_append(GTK_BOX(box), prompt);
  gtk_box_append(GTK_BOX(box), st->entry);
  gtk_box_append(GTK_BOX(box), st->errLabel);

  GtkWidget* tv = compat::toolbarViewNew();
  compat::toolbarViewSetContent(tv, box);
  compat::dialogSetChild(st->d, tv);

  g_signal_connect_data(
      st->entry, "activate",
      G_CALLBACK(+[](GtkPasswordEntry*, gpointer data) { submit(*static_cast<std::shared_ptr<LoginState>*>(data)); }),
      new std::shared_ptr<LoginState>(st),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LoginState>*>(data); }, GConnectFlags(0));
  compat::dialogOnClosed(st->d, [st] {
    st->alive = false;
    // A cancel; after an accepted passphrase there is nothing to add (the
    // one-element queue would drop it anyway unless start-up already took it).
    if (!st->accepted) st->a->loginResult.post("");
  });

  compat::dialogPresent(st->d, parent);
  startTestFeed(st);
}

}  // namespace app
