// The compose dialog: recipient, subject, body and attachments; sends on a
// background thread or saves a draft in the state document.
#include "app/compose.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/compat/compat.h"
#include "app/dialogs.h"
#include "app/listlogic.h"
#include "base/context.h"
#include "base/log.h"
#include "core/send.h"
#include "core/statedoc.h"

namespace app {

namespace {

constexpr auto kSendTimeout = std::chrono::seconds(300);
constexpr const char* kNoAttachments = "📎 keine Anhänge";

// Everything the handlers share. Widget pointers are valid only while `alive`:
// a send may finish after the dialog is gone and must not touch them then.
struct Compose {
  App* a = nullptr;
  GtkWindow* parent = nullptr;
  composeSeed seed;
  compat::Dialog* d = nullptr;
  GtkWidget* to = nullptr;
  GtkWidget* subject = nullptr;
  GtkWidget* body = nullptr;  // GtkTextView
  GtkWidget* attLabel = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* sendBtn = nullptr;
  std::vector<core::ComposeAttachment> atts;
  bool alive = true;
  // A send is running: the send button and Ctrl+Enter do nothing until it ends,
  // so a double click sends (and pays postage) once.
  bool sending = false;
};
using ComposePtr = std::shared_ptr<Compose>;

struct Fields {
  std::string to, subject, body;
};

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
  char* text = gtk_text_buffer_get_text(buf, &start, &end, TRUE);
  f.body = text ? text : "";
  g_free(text);
  return f;
}

void setStatus(const Compose& c, const std::string& text) {
  if (c.alive) gtk_label_set_text(GTK_LABEL(c.status), text.c_str());
}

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
    setStatus(*c, "Fehler: " + res.error().message());
    base::logf("send error: %v", res.error());
    return;
  }
  std::string shortID = prefix(res->MsgID, 12);
  setStatus(*c, base::format("✓ gesendet — %s (%s)", shortID, res->Status));
  base::logf("send ok: msg=%s… status=%s", shortID, res->Status);
  {
    std::scoped_lock lock(c->a->mu);
    c->a->st.doc.AddSent(core::SentItem{
        .MsgID = res->MsgID,
        .Ts = static_cast<std::int64_t>(std::time(nullptr)),
        .To = f.to,
        .Subject = f.subject,
        .Body = f.body,
        .Bytes = bytes,
    });
    if (!c->seed.DraftID.empty()) c->a->st.doc.DelDraft(c->seed.DraftID);
  }
  c->a->documentChanged();
  if (c->alive) compat::dialogClose(c->d);
}

void onSend(const ComposePtr& c) {
  if (c->sending) return;
  Fields f = readFields(*c);
  if (f.to.empty() || f.subject.empty()) {
    setStatus(*c, "Empfänger und Betreff erforderlich");
    return;
  }
  core::ComposeOpts opts;
  opts.To = f.to;
  opts.Subject = f.subject;
  opts.Body = f.body;
  opts.Attachments = c->atts;  // this send's own copy
  opts.Signup = false;
  std::int64_t bytes = static_cast<std::int64_t>(f.body.size());
  for (const auto& at : opts.Attachments) bytes += static_cast<std::int64_t>(at.Bytes.size());
  setStatus(*c, "sende…");
  setSending(*c, true);

  App* a = c->a;
  std::shared_ptr<core::Client> client = a->client();
  std::thread([c, f = std::move(f), bytes, a, client = std::move(client), opts = std::move(opts)]() mutable {
    auto [ctx, cancel] = base::Context::background().withTimeout(kSendTimeout);
    auto res = core::ComposeAndSend(ctx, *client, *a->priv, opts);
    postToMain([c = std::move(c), f = std::move(f), bytes, res = std::move(res)]() mutable {
      sendDone(c, f, bytes, std::move(res));
    });
    cancel();
  }).detach();
}

void onDraft(const ComposePtr& c) {
  Fields f = readFields(*c);
  if (f.to.empty() && f.subject.empty() && f.body.empty()) {
    setStatus(*c, "Nichts zu speichern");
    return;
  }
  std::string id = c->seed.DraftID.empty() ? randID(8) : c->seed.DraftID;
  {
    std::scoped_lock lock(c->a->mu);
    c->a->st.doc.SaveDraft(core::Draft{.ID = id, .Ts = 0, .To = f.to, .Subject = f.subject, .Body = f.body, .Gone = 0});
  }
  c->a->documentChanged();
  base::logf("entwurf gespeichert id=%s subj=%q", id, f.subject);
  c->a->toast("Entwurf gespeichert");
  compat::dialogClose(c->d);
}

void onAttach(const ComposePtr& c) {
  compat::fileOpen(c->parent, "Anhang auswählen", [c](std::string path) {
    if (!c->alive) return;
    auto data = readFileAbs(path);
    if (!data) {
      setStatus(*c, "Anhang nicht lesbar: " + data.error().message());
      return;
    }
    std::size_t n = data->size();
    c->atts.push_back(core::ComposeAttachment{.Name = basename(path), .Bytes = std::move(*data)});
    gtk_label_set_text(GTK_LABEL(c->attLabel), attachmentLabel(c->atts).c_str());
    base::logf("anhang: %s (%d bytes)", path, n);
  });
}

void onClear(const ComposePtr& c) {
  c->atts.clear();
  gtk_label_set_text(GTK_LABEL(c->attLabel), kNoAttachments);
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

ComposePtr buildCompose(GtkWindow* parent, App* a, const std::optional<composeSeed>& seed) {
  auto c = std::make_shared<Compose>();
  c->a = a;
  c->parent = parent;
  if (seed) c->seed = *seed;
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

  GtkWidget* btnRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(btnRow, GTK_ALIGN_END);
  c->status = newLabel("", {"dim-label", "caption"});
  GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(spacer, TRUE);
  GtkWidget* draft = gtk_button_new_with_label("💾 Als Entwurf speichern");
  c->sendBtn = gtk_button_new_with_label("Senden");
  gtk_widget_add_css_class(c->sendBtn, "suggested-action");
  gtk_box_append(GTK_BOX(btnRow), c->status);
  gtk_box_append(GTK_BOX(btnRow), spacer);
  gtk_box_append(GTK_BOX(btnRow), draft);
  gtk_box_append(GTK_BOX(btnRow), c->sendBtn);
  gtk_box_append(GTK_BOX(box), btnRow);

  GtkWidget* tv = compat::toolbarViewNew();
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
                               if (gtk_widget_is_sensitive(GTK_WIDGET(btn))) g_signal_emit_by_name(btn, "clicked");
                               return TRUE;
                             },
                             c->sendBtn, nullptr)));
  gtk_widget_add_controller(GTK_WIDGET(c->d->window), keys);
  // Held weakly: the dialog's callbacks must not keep its own state alive forever.
  compat::dialogOnClosed(c->d, [w = std::weak_ptr<Compose>(c)] {
    if (auto c = w.lock()) c->alive = false;
  });

  compat::dialogPresent(c->d, parent);
  return c;
}

}  // namespace

void showComposeDialog(GtkWindow* parent, App* a, const std::optional<composeSeed>& seed) {
  buildCompose(parent, a, seed);
}

void composeTestHook(App* a) {
  const char* env = std::getenv("TOVRA_TEST_COMPOSE");
  if (!env) return;
  std::string s = env;
  composeSeed seed;
  std::size_t i = s.find('\n');
  seed.To = s.substr(0, i);
  if (i != std::string::npos) {
    std::size_t j = s.find('\n', i + 1);
    seed.Subject = s.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
    if (j != std::string::npos) seed.Body = s.substr(j + 1);
  }
  ComposePtr c = buildCompose(a->win, a, seed);
  g_signal_emit_by_name(c->sendBtn, "clicked");
}

}  // namespace app
