// The compose dialog: recipient, subject, body and attachments; sends on a
// background thread or saves a draft in the state document.
#include "app/compose.h"

#include <adwaita.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/compat/compat.h"
#include "app/dialogs.h"
#include "app/listlogic.h"
#include "base/context.h"
#include "base/log.h"
#include "core/send.h"
#include "core/statedoc.h"

namespace app {

namespace {

// Time limit for one ComposeAndSend call; its context is cancelled after the result has been
// posted to the main thread.
constexpr auto kSendTimeout = std::chrono::seconds(300);
constexpr const char* kNoAttachments = "📎 keine Anhänge";

// Everything the handlers share. Widget pointers are valid only while `alive`:
// a send may finish after the dialog is gone and must not touch them then.
struct Compose {
  PageHost* host = nullptr;
  GtkWindow* parent = nullptr;
  // The values the dialog opened with; a non-empty DraftID means an existing draft is being
  // edited, which a save overwrites and a successful send deletes.
  composeSeed seed;
  compat::Dialog* d = nullptr;
  GtkWidget* to = nullptr;
  GtkWidget* subject = nullptr;
  GtkWidget* body = nullptr;  // GtkTextView
  GtkWidget* fwdBox = nullptr;  // one row per forwarded attachment
  GtkWidget* attLabel = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* sendBtn = nullptr;
  // Files picked from disk, held whole in memory; each send copies them into its own options.
  std::vector<core::ComposeAttachment> atts;
  std::vector<core::Attachment> fwd;  // sent by their blob references
  bool alive = true;
  // A send is running: the send button and Ctrl+Enter do nothing until it ends,
  // so a double click sends (and pays postage) once.
  bool sending = false;
  bool asking = false;  // the keep-as-draft question is open
};
using ComposePtr = std::shared_ptr<Compose>;

// The three form values as compared and stored: recipient and subject trimmed, body exactly as
// typed.
struct Fields {
  std::string to, subject, body;
  bool operator==(const Fields&) const = default;
};

// Strips ASCII whitespace from both ends; null and all-whitespace input give an empty string, and
// "  a b \n" becomes "a b".
std::string trimmed(const char* s) {
  std::string_view v(s ? s : "");
  const char* ws = " \t\n\r\f\v";
  std::size_t b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::size_t e = v.find_last_not_of(ws);
  return std::string(v.substr(b, e - b + 1));
}

Fields readFields(const Compose& c) {
  Fields f;
  f.to = trimmed(gtk_editable_get_text(GTK_EDITABLE(c.to)));
  f.subject = trimmed(gtk_editable_get_text(GTK_EDITABLE(c.subject)));
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c.body));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buf, &start, &end);
  // TRUE includes hidden characters; the text is copied into the string and the GLib buffer freed
  // at once.
  char* text = gtk_text_buffer_get_text(buf, &start, &end, TRUE);
  f.body = text ? text : "";
  g_free(text);
  return f;
}

// The status line under the form; errors in full, in the error style.
void setStatus(const Compose& c, const std::string& text, bool error = false) {
  // Does nothing once the dialog has closed, because the label may already be destroyed; a late
  // send result is then only logged.
  if (!c.alive) return;
  gtk_label_set_text(GTK_LABEL(c.status), text.c_str());
  if (error) {
    gtk_widget_remove_css_class(c.status, "dim-label");
    gtk_widget_add_css_class(c.status, "error");
  } else {
    gtk_widget_remove_css_class(c.status, "error");
    gtk_widget_add_css_class(c.status, "dim-label");
  }
}

// Whether closing would lose something the user wrote or chose. A draft
// opened and left as it was is still kept in the document.
bool unsent(const Compose& c) {
  Fields f = readFields(c);
  // An empty form with no attachments has nothing to lose.
  if (f.to.empty() && f.subject.empty() && f.body.empty() && c.atts.empty() && c.fwd.empty()) return false;
  // A reopened draft counts as unchanged when the form equals its seed, with To and Subject
  // trimmed the same way readFields trims them.
  if (!c.seed.DraftID.empty() && c.atts.empty() && c.fwd.empty() &&
      f == Fields{trimmed(c.seed.To.c_str()), trimmed(c.seed.Subject.c_str()), c.seed.Body})
    return false;
  return true;
}

// The heap slot holds a strong reference to the shared state and is freed when the button's
// closure is destroyed; fn runs only while the dialog is alive.
void onButton(GtkWidget* button, ComposePtr c, void (*fn)(const ComposePtr&)) {
  struct Slot {
    ComposePtr c;
    void (*fn)(const ComposePtr&);
  };
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* s = static_cast<Slot*>(data);
        if (s->c->alive) s->fn(s->c);
      }),
      new Slot{std::move(c), fn}, [](gpointer data, GClosure*) { delete static_cast<Slot*>(data); },
      GConnectFlags(0));
}

// The send button takes clicks again (after a failed send) or not (while sending).
void setSending(Compose& c, bool on) {
  c.sending = on;
  if (c.alive) gtk_widget_set_sensitive(c.sendBtn, !on);
}

// Main thread: the outcome of one send.
void sendDone(const ComposePtr& c, const Fields& f, std::int64_t bytes, base::Result<core::SendResult> res) {
  if (!res) {
    setSending(*c, false);
    setStatus(*c, "Fehler: " + res.error().message(), true);
    base::logf("send error: %v", res.error());
    return;
  }
  // Only the first 12 characters of the message id are shown and logged.
  std::string shortID = prefix(res->MsgID, 12);
  setStatus(*c, base::format("✓ gesendet — %s (%s)", shortID, res->Status));
  base::logf("send ok: msg=%s… status=%s", shortID, res->Status);
  PageHost& host = *c->host;
  {
    // The lock is held only for the document edits; documentChanged and toast run after it is
    // released.
    std::scoped_lock lock(host.state().mu);
    host.state().doc.AddSent(core::SentItem{
        .MsgID = res->MsgID,
        .Ts = static_cast<std::int64_t>(std::time(nullptr)),
        .To = f.to,
        .Subject = f.subject,
        .Body = f.body,
        .Bytes = bytes,
    });
    if (!c->seed.DraftID.empty()) host.state().doc.DelDraft(c->seed.DraftID);
  }
  // Kept, pushed, and every list told: "Gesendet" gains the mail, "Entwürfe"
  // loses the draft.
  host.documentChanged();
  host.toast("Gesendet an " + f.to);
  if (c->alive) compat::dialogClose(c->d);
}

// Checks the form and builds the options and byte count on the main thread, then sends on a
// detached thread that posts the result back with postToMain.
void onSend(const ComposePtr& c) {
  if (c->sending) return;
  Fields f = readFields(*c);
  if (f.to.empty() || f.subject.empty()) {
    setStatus(*c, "Empfänger und Betreff erforderlich", true);
    return;
  }
  std::shared_ptr<core::Client> client = c->host->client();
  const cx1::crypto::PrivateKey* key = c->host->key();
  if (!client || !key) {
    setStatus(*c, "Fehler: keine Verbindung zum Relay", true);
    return;
  }
  core::ComposeOpts opts;
  opts.To = f.to;
  opts.Subject = f.subject;
  opts.Body = f.body;
  opts.Attachments = c->atts;  // this send's own copy
  opts.Forwarded = c->fwd;
  opts.Signup = false;
  // Size recorded for the sent list: body bytes plus new attachment bytes plus forwarded sizes; a
  // 100-byte body, a 2000-byte file and a forwarded 5000-byte file give 7100.
  std::int64_t bytes = static_cast<std::int64_t>(f.body.size());
  for (const auto& at : opts.Attachments) bytes += static_cast<std::int64_t>(at.Bytes.size());
  for (const auto& at : opts.Forwarded) bytes += at.Size;
  setStatus(*c, "sende…");
  setSending(*c, true);

  // The thread holds the shared state by strong pointer, so it stays alive until sendDone has run,
  // even after the dialog has closed.
  std::thread([c, f = std::move(f), bytes, key, client = std::move(client), opts = std::move(opts)]() mutable {
    auto [ctx, cancel] = base::Context::background().withTimeout(kSendTimeout);
    auto res = core::ComposeAndSend(ctx, *client, *key, opts);
    postToMain([c = std::move(c), f = std::move(f), bytes, res = std::move(res)]() mutable {
      sendDone(c, f, bytes, std::move(res));
    });
    cancel();
  }).detach();
}

// Saves under the seed's draft id, or a new one from randID(8), so saving an opened draft replaces
// it; attachments are not put into the draft.
void onDraft(const ComposePtr& c) {
  Fields f = readFields(*c);
  // Only the text fields count here; a form holding nothing but attachments is not saved.
  if (f.to.empty() && f.subject.empty() && f.body.empty()) {
    setStatus(*c, "Nichts zu speichern", true);
    return;
  }
  std::string id = c->seed.DraftID.empty() ? randID(8) : c->seed.DraftID;
  {
    std::scoped_lock lock(c->host->state().mu);
    c->host->state().doc.SaveDraft(
        core::Draft{.ID = id, .Ts = 0, .To = f.to, .Subject = f.subject, .Body = f.body, .Gone = 0});
  }
  c->host->documentChanged();
  base::logf("entwurf gespeichert id=%s subj=%q", id, f.subject);
  c->host->toast("Entwurf gespeichert");
  // dialogClose does not ask closeGuard, so no keep-as-draft question follows a save.
  compat::dialogClose(c->d);
}

void onAttach(const ComposePtr& c) {
  // The chooser may answer after the dialog has closed, hence the alive check; the chosen file is
  // read whole into memory.
  compat::fileOpen(c->parent, "Anhang auswählen", [c](std::string path) {
    if (!c->alive) return;
    auto data = readFileAbs(path);
    if (!data) {
      setStatus(*c, "Anhang nicht lesbar: " + data.error().message(), true);
      return;
    }
    std::size_t n = data->size();
    // Only the base name of the path is kept; picking the same file twice adds two entries.
    c->atts.push_back(core::ComposeAttachment{.Name = basename(path), .Bytes = std::move(*data)});
    gtk_label_set_text(GTK_LABEL(c->attLabel), attachmentLabel(c->atts).c_str());
    base::logf("anhang: %s (%d bytes)", path, n);
  });
}

void showForwarded(const ComposePtr& c);

void onClear(const ComposePtr& c) {
  // Drops both new and forwarded attachments, rebuilds the empty forwarded list and resets the
  // label.
  c->atts.clear();
  c->fwd.clear();
  showForwarded(c);
  gtk_label_set_text(GTK_LABEL(c->attLabel), kNoAttachments);
}

// The forwarded attachments, one row each with a button that removes it.
void showForwarded(const ComposePtr& c) {
  while (GtkWidget* row = gtk_widget_get_first_child(c->fwdBox)) gtk_box_remove(GTK_BOX(c->fwdBox), row);
  // The box is hidden while nothing is forwarded.
  gtk_widget_set_visible(c->fwdBox, !c->fwd.empty());
  for (const auto& at : c->fwd) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    char size[32];
    // Sizes shown in MiB with one decimal: 1572864 bytes gives " (1.5 MB)".
    std::snprintf(size, sizeof size, " (%.1f MB)", static_cast<double>(at.Size) / 1048576.0);
    GtkWidget* l = gtk_label_new(("↪ " + at.Name + size).c_str());
    gtk_label_set_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_widget_set_hexpand(l, TRUE);
    GtkWidget* rm = gtk_button_new_from_icon_name("window-close-symbolic");
    gtk_widget_add_css_class(rm, "flat");
    const std::string what = "„" + at.Name + "“ entfernen";
    gtk_widget_set_tooltip_text(rm, what.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(rm), GTK_ACCESSIBLE_PROPERTY_LABEL, what.c_str(), -1);
    struct Slot {
      std::weak_ptr<Compose> c;
      std::string sha;
    };
    g_signal_connect_data(
        rm, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* s = static_cast<Slot*>(data);
          // The slot holds the state weakly, so the row's button does not keep it alive.
          auto c = s->c.lock();
          if (!c || !c->alive) return;
          const std::string sha = s->sha;  // the row and s go away below
          // Matches by SHA-256, so every forwarded attachment with that digest is removed at once.
          std::erase_if(c->fwd, [&](const core::Attachment& a) { return a.SHA256 == sha; });
          // Rebuilt from an idle callback: this button is inside the row.
          postToMain([w = std::weak_ptr<Compose>(c)] {
            if (auto c = w.lock(); c && c->alive) showForwarded(c);
          });
        }),
        new Slot{c, at.SHA256}, [](gpointer data, GClosure*) { delete static_cast<Slot*>(data); }, GConnectFlags(0));
    gtk_box_append(GTK_BOX(row), l);
    gtk_box_append(GTK_BOX(row), rm);
    gtk_box_append(GTK_BOX(c->fwdBox), row);
  }
}

// Closing with something unsent asks first; true keeps the dialog open.
bool guardClose(const ComposePtr& c) {
  if (!c->alive || c->sending) return false;  // a running send goes on by itself
  // A further close attempt while the question is open is refused without asking again.
  if (c->asking) return true;
  if (!unsent(*c)) return false;
  c->asking = true;
  // Button 0 keeps the mail as a draft and 2 cancels; 2 is also the answer when the question is
  // dismissed by Escape or closed.
  compat::alertChoose(c->d->window, "Die Mail wurde nicht gesendet. Als Entwurf behalten?",
                      {"Als Entwurf behalten", "Verwerfen", "Abbrechen"}, 0, 2,
                      [w = std::weak_ptr<Compose>(c)](int idx) {
                        auto c = w.lock();
                        if (!c || !c->alive) return;
                        c->asking = false;
                        // Cancel only clears asking; the compose dialog stays open for another
                        // attempt.
                        if (idx == 2) return;
                        // After the question has closed itself: it is a child of
                        // the window that is about to go.
                        postToMain([w = std::weak_ptr<Compose>(c), idx] {
                          auto c = w.lock();
                          if (!c || !c->alive) return;
                          // Keeping saves through onDraft, which closes the dialog itself;
                          // discarding closes directly, and dialogClose does not ask the guard
                          // again.
                          if (idx == 0) onDraft(c);
                          else compat::dialogClose(c->d);
                        });
                      });
  return true;
}

GtkWidget* labelledRow(const char* label, GtkWidget** entry, const std::string& text) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  *entry = gtk_entry_new();
  gtk_widget_set_hexpand(*entry, TRUE);
  gtk_editable_set_text(GTK_EDITABLE(*entry), text.c_str());
  gtk_box_append(GTK_BOX(row), gtk_label_new(label));
  gtk_box_append(GTK_BOX(row), *entry);
  return row;
}

// Builds the widgets, wires the handlers and presents the dialog. The button slots hold strong
// references to the state; the dialog's own callbacks hold it weakly.
ComposePtr buildCompose(GtkWindow* parent, PageHost& host, const std::optional<composeSeed>& seed) {
  auto c = std::make_shared<Compose>();
  c->host = &host;
  c->parent = parent;
  if (seed) c->seed = *seed;
  // Forwarded attachments start from the seed and can be removed one row at a time.
  c->fwd = c->seed.Forwarded;
  c->d = compat::dialogNew("Neue Mail", 600, 500);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 16);
  gtk_widget_set_margin_end(box, 16);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 12);

  gtk_box_append(GTK_BOX(box), labelledRow("An:", &c->to, c->seed.To));
  gtk_box_append(GTK_BOX(box), labelledRow("Betreff:", &c->subject, c->seed.Subject));

  c->body = gtk_text_view_new();
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(c->body), TRUE);
  gtk_widget_set_vexpand(c->body, TRUE);
  if (!c->seed.Body.empty())
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->body)), c->seed.Body.c_str(),
                             static_cast<int>(c->seed.Body.size()));
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), 200);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), c->body);
  gtk_box_append(GTK_BOX(box), scroll);

  c->fwdBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_append(GTK_BOX(box), c->fwdBox);
  showForwarded(c);

  GtkWidget* attRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* attach = gtk_button_new_with_label("📎 Anhang…");
  GtkWidget* clear = gtk_button_new_with_label("✕");
  gtk_widget_add_css_class(clear, "flat");
  gtk_widget_set_tooltip_text(clear, "Anhänge entfernen");
  gtk_accessible_update_property(GTK_ACCESSIBLE(clear), GTK_ACCESSIBLE_PROPERTY_LABEL, "Anhänge entfernen", -1);
  c->attLabel = newLabel(kNoAttachments, {"dim-label"});
  gtk_label_set_xalign(GTK_LABEL(c->attLabel), 0);
  gtk_box_append(GTK_BOX(attRow), attach);
  gtk_box_append(GTK_BOX(attRow), clear);
  gtk_box_append(GTK_BOX(attRow), c->attLabel);
  gtk_box_append(GTK_BOX(box), attRow);

  // The status line on a row of its own, wrapping: an error is read in full.
  c->status = gtk_label_new("");
  gtk_widget_set_name(c->status, "compose-status");
  gtk_widget_add_css_class(c->status, "dim-label");
  gtk_widget_add_css_class(c->status, "caption");
  gtk_label_set_wrap(GTK_LABEL(c->status), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(c->status), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_selectable(GTK_LABEL(c->status), TRUE);
  gtk_label_set_xalign(GTK_LABEL(c->status), 0);
  gtk_box_append(GTK_BOX(box), c->status);

  GtkWidget* btnRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(btnRow, GTK_ALIGN_END);
  GtkWidget* draft = gtk_button_new_with_label("💾 Als Entwurf speichern");
  c->sendBtn = gtk_button_new_with_label("Senden");
  gtk_widget_add_css_class(c->sendBtn, "suggested-action");
  gtk_box_append(GTK_BOX(btnRow), draft);
  gtk_box_append(GTK_BOX(btnRow), c->sendBtn);
  gtk_box_append(GTK_BOX(box), btnRow);

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new("Neue Mail", ""));
  compat::toolbarViewAddTopBar(tv, header);
  compat::toolbarViewSetContent(tv, box);
  compat::dialogSetChild(c->d, tv);

  onButton(c->sendBtn, c, onSend);
  onButton(draft, c, onDraft);
  onButton(attach, c, onAttach);
  onButton(clear, c, onClear);
  // Ctrl+Enter sends from anywhere in the dialog; the capture phase sees it
  // before the body's text view would take Enter as a line break.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  for (guint key : {GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_ISO_Enter})
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(key, GDK_CONTROL_MASK),
                         gtk_callback_action_new(
                             +[](GtkWidget*, GVariant*, gpointer btn) -> gboolean {
                               // The shortcut clicks the send button only while it is sensitive,
                               // and it is not sensitive during a send; the key is consumed either
                               // way.
                               if (gtk_widget_is_sensitive(GTK_WIDGET(btn))) g_signal_emit_by_name(btn, "clicked");
                               return TRUE;
                             },
                             c->sendBtn, nullptr)));
  // The controller sits on the window, so Ctrl+Enter works from any field of the form.
  gtk_widget_add_controller(GTK_WIDGET(c->d->window), keys);
  // Held weakly: the dialog's callbacks must not keep its own state alive forever.
  compat::dialogOnClosed(c->d, [w = std::weak_ptr<Compose>(c)] {
    // Setting alive to false is what every handler and late result checks before touching widgets.
    if (auto c = w.lock()) c->alive = false;
  });
  c->d->closeGuard = [w = std::weak_ptr<Compose>(c)] {
    auto c = w.lock();
    return c && guardClose(c);
  };

  compat::dialogPresent(c->d, parent);
  // Typing starts where the mail is still empty: the recipient, else the body.
  gtk_widget_grab_focus(c->seed.To.empty() ? c->to : c->body);
  return c;
}

}  // namespace

void ComposeDialog::open(PageHost& host, const std::optional<composeSeed>& seed, GtkWindow* parent) {
  // Without a parent the host's main window is used.
  buildCompose(parent ? parent : host.window(), host, seed);
}

void showComposeDialog(GtkWindow* parent, App* a, const std::optional<composeSeed>& seed) {
  ComposeDialog::open(*a, seed, parent);
}

void composeTestHook(App* a) {
  // With TOVRA_TEST_COMPOSE set, opens a compose dialog seeded from its value and clicks send at
  // once.
  const char* env = std::getenv("TOVRA_TEST_COMPOSE");
  if (!env) return;
  std::string s = env;
  composeSeed seed;
  // The value is recipient, newline, subject, newline, body: "a@b\nHi\nText\nmore" gives To "a@b",
  // Subject "Hi", Body "Text\nmore"; without a newline the whole value is the recipient.
  std::size_t i = s.find('\n');
  seed.To = s.substr(0, i);
  if (i != std::string::npos) {
    std::size_t j = s.find('\n', i + 1);
    seed.Subject = s.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
    if (j != std::string::npos) seed.Body = s.substr(j + 1);
  }
  ComposePtr c = buildCompose(a->window(), *a, seed);
  // The send goes through the button's click handler, so validation and the sending flag apply
  // just as they do for a user click.
  g_signal_emit_by_name(c->sendBtn, "clicked");
}

}  // namespace app
