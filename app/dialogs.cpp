/*
 * Builds the small dialogs the pages share, plus a few file and id helpers. newFormDialog makes a
 * window with a header bar (cancel and save), a scrolling vertical form box and an error line
 * under it. The caller adds entries with formRow, sets onOk and calls present. The formDialog is
 * hung on the window's object data, so it is deleted when the window object is finalized rather
 * than when it is closed. promptText hands a single answer to its callback through a shared gate,
 * confirm turns a two-button alert into a bool, and the file helpers forward to base.
 */
#include "app/dialogs.h"

#include <memory>
#include <utility>

#include "app/app.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/secure.h"

namespace app {

namespace {

// Sets all four margins in the order start, end, top, bottom; the callers pass the horizontal pair
// first.
void setMargins(GtkWidget* w, int start, int end, int top, int bottom) {
  gtk_widget_set_margin_start(w, start);
  gtk_widget_set_margin_end(w, end);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_bottom(w, bottom);
}

// Connects "clicked" to a std::function that lives as long as the button.
void onClicked(GtkWidget* button, std::function<void()> fn) {
  // The std::function is moved to the heap and becomes the handler's data; the destroy notify
  // deletes it when the connection goes away with the button, so the captured state lives exactly
  // as long as the handler. The unary plus turns the captureless lambda into a plain function
  // pointer that G_CALLBACK can cast.
  g_signal_connect_data(
      button, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
}

}  // namespace

// Returns a raw pointer the caller must never delete; it stays valid as long as the window object
// does.
formDialog* newFormDialog(const std::string& title, int w, int h) {
  auto* fd = new formDialog;
  fd->dialog = compat::dialogNew(title, w, h);
  // Cached because the save handler needs the window itself to hold a reference across onOk.
  GtkWindow* win = fd->dialog->window;
  // Freed with the window object, not at close: onOk usually closes the dialog
  // while it still runs.
  g_object_set_data_full(G_OBJECT(win), "tovra-form-dialog", fd,
                         [](gpointer p) { delete static_cast<formDialog*>(p); });

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new(title.c_str(), ""));

  GtkWidget* cancel = gtk_button_new_with_label("Abbrechen");
  // Cancel only closes the dialog; onOk is not run.
  onClicked(cancel, [fd] { compat::dialogClose(fd->dialog); });
  adw_header_bar_pack_start(ADW_HEADER_BAR(header), cancel);

  GtkWidget* save = gtk_button_new_with_label("💾 Speichern");
  gtk_widget_add_css_class(save, "suggested-action");
  onClicked(save, [fd, win] {
    // Keep the window (and with it fd) alive while onOk may close it.
    g_object_ref(win);
    if (fd->onOk) {
      // onOk is copied into a local before the call, so it may reassign or clear fd->onOk, or
      // close the dialog, without destroying the std::function that is running.
      auto ok = fd->onOk;
      ok();
    } else {
      compat::dialogClose(fd->dialog);
    }
    // Drops the temporary reference; if onOk closed the dialog, the window and fd may be freed
    // here, once the handler no longer touches them.
    g_object_unref(win);
  });
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), save);
  compat::toolbarViewAddTopBar(tv, header);

  fd->form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  setMargins(fd->form, 16, 16, 12, 12);
  fd->formScroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(fd->formScroll), fd->form);
  // The form takes all spare height, which keeps the status line pinned under it.
  gtk_widget_set_vexpand(fd->formScroll, TRUE);

  // What the form refuses, in full and in the error style.
  fd->status = gtk_label_new("");
  gtk_widget_add_css_class(fd->status, "error");
  gtk_label_set_wrap(GTK_LABEL(fd->status), TRUE);
  // Word-or-char wrapping also breaks long unbroken text such as paths or ids.
  gtk_label_set_wrap_mode(GTK_LABEL(fd->status), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(fd->status), 0);
  setMargins(fd->status, 16, 16, 0, 8);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(content), fd->formScroll);
  gtk_box_append(GTK_BOX(content), fd->status);
  compat::toolbarViewSetContent(tv, content);
  compat::dialogSetChild(fd->dialog, tv);
  return fd;
}

// Appends one row: a dim label fixed at 170 px and an entry that fills the rest. The entry is
// returned so onOk can read it. Rows appear in the order of the calls, and an empty initial leaves
// the entry blank.
GtkWidget* formDialog::formRow(const std::string& label, const std::string& initial) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* l = gtk_label_new(label.c_str());
  gtk_widget_add_css_class(l, "dim-label");
  gtk_widget_set_size_request(l, 170, -1);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  GtkWidget* e = gtk_entry_new();
  gtk_widget_set_hexpand(e, TRUE);
  if (!initial.empty()) gtk_editable_set_text(GTK_EDITABLE(e), initial.c_str());
  gtk_box_append(GTK_BOX(row), l);
  gtk_box_append(GTK_BOX(row), e);
  gtk_box_append(GTK_BOX(form), row);
  return e;
}

void formDialog::present(GtkWindow* parent) { compat::dialogPresent(dialog, parent); }

void App::promptText(const std::string& title, const std::string& label, const std::string& initial,
                     std::function<void(std::string)> cb) {
  // Width 400; -1 lets the height follow the content.
  compat::Dialog* d = compat::dialogNew(title, 400, -1);

  // The once-only gate: whatever happens first delivers, the rest is ignored.
  struct Gate {
    std::function<void(std::string)> cb;
    bool done = false;
    void deliver(std::string s) {
      if (done) return;
      done = true;
      if (cb) cb(std::move(s));
    }
  };
  // Shared because the OK handler, the Enter handler and the closed handler each hold it, and any
  // of them may outlive the others.
  auto gate = std::make_shared<Gate>(Gate{std::move(cb)});

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  setMargins(box, 16, 16, 12, 12);
  GtkWidget* l = gtk_label_new(label.c_str());
  gtk_widget_set_halign(l, GTK_ALIGN_START);
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_hexpand(entry, TRUE);
  if (!initial.empty()) gtk_editable_set_text(GTK_EDITABLE(entry), initial.c_str());

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(buttons, 12);
  GtkWidget* cancel = gtk_button_new_with_label("Abbrechen");
  GtkWidget* ok = gtk_button_new_with_label("OK");
  gtk_widget_add_css_class(ok, "suggested-action");
  gtk_box_append(GTK_BOX(buttons), cancel);
  gtk_box_append(GTK_BOX(buttons), ok);

  gtk_box_append(GTK_BOX(box), l);
  gtk_box_append(GTK_BOX(box), entry);
  gtk_box_append(GTK_BOX(box), buttons);

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new(title.c_str(), ""));
  compat::toolbarViewAddTopBar(tv, header);
  compat::toolbarViewSetContent(tv, box);
  compat::dialogSetChild(d, tv);

  // Delivers the text before closing. If dialogClose ran the closed callback at once, closing
  // first would deliver "" instead of the entry's text. The done check makes a second Enter or
  // click do nothing.
  auto submit = [d, gate, entry] {
    if (gate->done) return;
    gate->deliver(gtk_editable_get_text(GTK_EDITABLE(entry)));
    compat::dialogClose(d);
  };
  onClicked(ok, submit);
  // Enter in the entry submits like OK. This is the same heap-function pattern as onClicked, with
  // the signature of the entry's "activate" signal. submit is copied here, so both connections
  // share only the gate.
  g_signal_connect_data(
      entry, "activate",
      G_CALLBACK(+[](GtkEntry*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(submit),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  onClicked(cancel, [d] { compat::dialogClose(d); });
  // Any close without a submit, whether by cancel, the window's own close or Escape, reports an
  // empty string.
  compat::dialogOnClosed(d, [gate] { gate->deliver(""); });

  compat::dialogPresent(d, win);
  // With no initial text the entry is not given focus explicitly.
  if (!initial.empty()) gtk_widget_grab_focus(entry);
}

void App::confirm(const std::string& msg, std::function<void(bool)> cb) {
  // cb gets true only for index 1, the second label; any other index gives false.
  compat::alertChoose(win, msg, {"Abbrechen", "Okay"}, 1, 0, [cb = std::move(cb)](int idx) {
    if (cb) cb(idx == 1);
  });
}

void App::errToast(const base::Error& err) {
  // The log gets the whole error, the toast only its message.
  base::logf("fehler: %v", err);
  toast("Fehler: " + err.message());
}

void fileSave(GtkWindow* parent, const std::string& suggestName, const std::string& title,
              std::function<void(std::string)> cb) {
  compat::fileSaveDialog(parent, title, suggestName, std::move(cb));
}

base::Status writeFileAbs(const std::string& path, base::ByteView data) {
  // A failure to create the parent directory is returned as is, and nothing is written. For
  // "/a/b/c.txt" the directory "/a/b" is created first.
  if (auto r = base::makeDirs(base::dirName(path), 0755); !r) return r;
  // An existing file is truncated and keeps its permissions; a new one is private.
  return base::writeFile(path, data, 0600);
}

base::Result<base::Bytes> readFileAbs(const std::string& path) { return base::readFile(path); }

// Everything after the last slash: "/home/x/file.pdf" gives "file.pdf", "file" comes back
// unchanged, and "dir/" gives "".
std::string basename(std::string_view p) {
  std::size_t k = p.rfind('/');
  if (k == std::string_view::npos) return std::string(p);
  return std::string(p.substr(k + 1));
}

std::string randID(std::size_t n) { return base::hexEncode(base::randomBytes(n)); }

}  // namespace app
