// The passphrase dialog shown at start-up for a wrapped key file. Its only
// output is one answer in App::loginResult: the accepted passphrase (possibly
// empty), or a cancel.
#include <memory>
#include <string>
#include <thread>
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
  GtkWidget* busyRow = nullptr;
  GtkWidget* spinner = nullptr;
  GtkWidget* unlockBtn = nullptr;
  bool alive = true;      // false once the dialog closed; its widgets are gone then
  bool accepted = false;  // a passphrase was posted
  bool busy = false;      // an unwrap is running
};

void setBusy(LoginState& st, bool on) {
  st.busy = on;
  gtk_widget_set_sensitive(st.entry, !on);
  gtk_widget_set_sensitive(st.unlockBtn, !on);
  gtk_widget_set_visible(st.busyRow, on);
  if (on) {
    gtk_spinner_start(GTK_SPINNER(st.spinner));
    gtk_widget_set_visible(st.errLabel, FALSE);
  } else {
    gtk_spinner_stop(GTK_SPINNER(st.spinner));
  }
}

// The key derivation takes as long as the file's parameters say (seconds for a
// CXKEY2 file). It runs on a thread of its own, so the dialog keeps drawing its
// spinner and start-up's time-out and SIGTERM still end the process.
void submit(const std::shared_ptr<LoginState>& st) {
  if (!st->alive || st->busy) return;
  base::SecureString pass(gtk_editable_get_text(GTK_EDITABLE(st->entry)));
  setBusy(*st, true);
  std::thread([st, pass = std::move(pass)]() mutable {
    auto key = core::LoadKeyFile(st->path, std::string_view(pass.data(), pass.size()));
    std::optional<base::Error> err;
    if (!key) err = key.error();
    // The key itself is dropped here; start-up unwraps the file again.
    postToMain([st, pass = std::move(pass), err = std::move(err)] {
      if (!st->alive) return;
      setBusy(*st, false);
      if (err) {
        gtk_label_set_text(GTK_LABEL(st->errLabel), ("Falsche Passphrase — " + err->message()).c_str());
        gtk_widget_set_visible(st->errLabel, TRUE);
        gtk_widget_grab_focus(st->entry);
        return;
      }
      base::logf("login: Keyfile entsperrt");
      st->accepted = true;
      st->a->loginResult.post(LoginAnswer::accept(std::string_view(pass.data(), pass.size())));
      compat::dialogClose(st->d);
    });
  }).detach();
}

// Test hook for the end-to-end run: the passphrases start-up took from
// TOVRA_TEST_PASSPHRASES are typed into the entry and submitted one by one,
// 300 ms apart, through the same handlers a user triggers. After each failed
// try the error label is logged.
struct TestFeed {
  std::shared_ptr<LoginState> st;
  std::vector<base::SecureString> passes;
  std::size_t next = 0;
  bool reported = true;  // the outcome of the last submit was logged
};

void startTestFeed(const std::shared_ptr<LoginState>& st) {
  if (!st->a->testPassphrases) return;
  auto* feed = new TestFeed{st, {}, 0, true};
  const base::SecureString& all = *st->a->testPassphrases;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = all.find('\n', i);
    feed->passes.push_back(all.substr(i, j == base::SecureString::npos ? base::SecureString::npos : j - i));
    if (j == base::SecureString::npos) break;
    i = j + 1;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 300,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<TestFeed*>(data);
        if (!f->st->alive) return G_SOURCE_REMOVE;
        if (f->st->busy) return G_SOURCE_CONTINUE;
        if (!f->reported) {
          base::logf("login-test: label=%q", gtk_label_get_text(GTK_LABEL(f->st->errLabel)));
          f->reported = true;
        }
        if (f->next >= f->passes.size()) return G_SOURCE_REMOVE;
        gtk_editable_set_text(GTK_EDITABLE(f->st->entry), f->passes[f->next++].c_str());
        f->reported = false;
        g_signal_emit_by_name(f->st->entry, "activate");
        return G_SOURCE_CONTINUE;
      },
      feed, [](gpointer data) { delete static_cast<TestFeed*>(data); });
}

}  // namespace

std::string passkeyRefusal(const std::string& keyfile) {
  return base::format(
      "keyfile: %s ist für die Anmeldung mit einem Passkey gewrappt — tovra bietet keine Passkey-Anmeldung und "
      "kann diese Schlüsseldatei nicht öffnen; bitte eine mit Passphrase gewrappte oder eine ungewrappte "
      "Schlüsseldatei verwenden",
      keyfile);
}

void showLoginDialog(GtkWindow* parent, const std::string& keyfile, App* a) {
  base::logf("login: Prompt für Keyfile %s", keyfile);
  auto data = base::readFile(keyfile);
  if (!data) {
    base::logf("login: kann Keyfile nicht lesen: %v", data.error());
    a->loginResult.post(LoginAnswer::cancel());
    return;
  }
  const bool wrapped = cx1::crypto::IsWrapped(base::asText(*data));
  const bool passkey = cx1::crypto::NeedsPasskey(base::asText(*data));
  base::wipe(*data);
  if (!wrapped) {
    base::logf("login: ungewrappte Keydatei — kein Passwort nötig");
    a->loginResult.post(LoginAnswer::cancel());
    return;
  }
  if (passkey) {
    // No passphrase opens it: asking for one would leave the user stuck.
    base::logf("login: %s", passkeyRefusal(keyfile));
    a->loginResult.post(LoginAnswer::cancel());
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
  // The whole reason is shown, wrapped: a loader error can be long.
  st->errLabel = gtk_label_new("");
  gtk_widget_add_css_class(st->errLabel, "error");
  gtk_label_set_wrap(GTK_LABEL(st->errLabel), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(st->errLabel), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(st->errLabel), 50);
  gtk_label_set_xalign(GTK_LABEL(st->errLabel), 0);
  gtk_widget_set_visible(st->errLabel, FALSE);
  st->busyRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  st->spinner = gtk_spinner_new();
  GtkWidget* busyText = newLabel("Schlüssel wird entsperrt…", {"dim-label"});
  gtk_label_set_xalign(GTK_LABEL(busyText), 0);
  gtk_box_append(GTK_BOX(st->busyRow), st->spinner);
  gtk_box_append(GTK_BOX(st->busyRow), busyText);
  gtk_widget_set_visible(st->busyRow, FALSE);

  gtk_box_append(GTK_BOX(box), prompt);
  gtk_box_append(GTK_BOX(box), st->entry);
  gtk_box_append(GTK_BOX(box), st->busyRow);
  gtk_box_append(GTK_BOX(box), st->errLabel);

  // Enter in the entry and this button do the same; the button is the
  // window's default widget.
  st->unlockBtn = gtk_button_new_with_label("Entsperren");
  gtk_widget_add_css_class(st->unlockBtn, "suggested-action");
  gtk_widget_set_halign(st->unlockBtn, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(box), st->unlockBtn);

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new("Passphrase", "Schlüsseldatei entsperren"));
  compat::toolbarViewAddTopBar(tv, header);
  compat::toolbarViewSetContent(tv, box);
  compat::dialogSetChild(st->d, tv);
  gtk_window_set_default_widget(st->d->window, st->unlockBtn);
  g_signal_connect_data(
      st->unlockBtn, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer data) { submit(*static_cast<std::shared_ptr<LoginState>*>(data)); }),
      new std::shared_ptr<LoginState>(st),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LoginState>*>(data); }, GConnectFlags(0));

  g_signal_connect_data(
      st->entry, "activate",
      G_CALLBACK(+[](GtkPasswordEntry*, gpointer data) { submit(*static_cast<std::shared_ptr<LoginState>*>(data)); }),
      new std::shared_ptr<LoginState>(st),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LoginState>*>(data); }, GConnectFlags(0));
  compat::dialogOnClosed(st->d, [st] {
    st->alive = false;
    // A cancel; after an accepted passphrase there is nothing to add (the
    // one-element queue would drop it anyway unless start-up already took it).
    if (!st->accepted) st->a->loginResult.post(LoginAnswer::cancel());
  });

  compat::dialogPresent(st->d, parent);
  startTestFeed(st);
}

}  // namespace app
