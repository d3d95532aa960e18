/*
 * Builds a box-based toolbar view, a modal dialog record with its close bookkeeping, a message
 * alert and a native file chooser. A toolbar view keeps its top box, bottom box and current
 * content as object data on the outer box, so the add and set functions find them again by key.
 * dialogNew ties each Dialog record to its window's lifetime. Every way of closing (close request,
 * Escape, dialogClose, destroy) ends in runClosed, which runs the onClosed callbacks at most once.
 * Each alert and file chooser allocates a small state record that its signal handlers use and
 * free.
 */
#include "app/compat/compat.h"

#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <utility>

namespace app::compat {

namespace {

constexpr const char* kTopKey = "tovra-tv-top";
constexpr const char* kBottomKey = "tovra-tv-bottom";
constexpr const char* kContentKey = "tovra-tv-content";
constexpr const char* kDialogKey = "tovra-compat-dialog";

// Looks up a box that toolbarViewNew stored on tv; only kTopKey and kBottomKey hold boxes, while
// the content key holds whatever widget was set.
GtkBox* part(GtkWidget* tv, const char* key) { return GTK_BOX(g_object_get_data(G_OBJECT(tv), key)); }

// Dialog records still alive (main thread only): closing a dialog a second time,
// after its window and record are gone, must be a no-op and not a read of freed memory.
std::unordered_set<Dialog*>& liveDialogs() {
  static std::unordered_set<Dialog*> live;
  return live;
}

// Runs the "closed" callbacks the first time any way of closing reaches here.
// The flag is set first so that a callback that closes the dialog again is a no-op.
void runClosed(Dialog* d) {
  if (d->closedDone) return;
  d->closedDone = true;
  // Clearing window makes dialogSetChild and dialogPresent do nothing after closing; dialogClose
  // keeps its own copy of the pointer so it can still destroy the window.
  d->window = nullptr;
  // The callbacks are moved out before they run, so one that adds another callback or closes again
  // cannot change the vector being looped over.
  auto cbs = std::move(d->onClosed);
  d->onClosed.clear();
  for (auto& cb : cbs)
    if (cb) cb();
}

gboolean onCloseRequest(GtkWindow*, gpointer data) {
  auto* d = static_cast<Dialog*>(data);
  // The guard is asked only while the callbacks have not yet run; TRUE stops GTK from closing,
  // FALSE lets it close after runClosed.
  if (!d->closedDone && d->closeGuard && d->closeGuard()) return TRUE;
  runClosed(d);
  return FALSE;  // let GTK destroy the window
}

// Also reached when the window is destroyed with its parent, so the callbacks run even without a
// close request.
void onDestroy(GtkWidget*, gpointer data) { runClosed(static_cast<Dialog*>(data)); }

gboolean onEscape(GtkWidget*, GVariant*, gpointer data) {
  auto* d = static_cast<Dialog*>(data);
  // Escape always consumes the key; with no guard, or a guard that answers false, it closes
  // through dialogClose.
  if (!d->closedDone && d->closeGuard && d->closeGuard()) return TRUE;
  dialogClose(d);
  return TRUE;
}

// State of one alert or file chooser, owned by its signal handler.
struct AlertState {
  // cb receives cancelIndex when the response is not a plain decimal id or the dialog is destroyed
  // unanswered; done lets only the first of the two handlers call cb.
  std::function<void(int)> cb;
  int cancelIndex = 0;
  bool done = false;
};

struct FileState {
  std::function<void(std::string)> cb;
};

void onFileResponse(GtkNativeDialog* native, int response, gpointer data) {
  // Takes ownership of the state allocated in runFileChooser, so it is freed when this handler
  // returns, whether the user accepted or cancelled.
  std::unique_ptr<FileState> st(static_cast<FileState*>(data));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
    if (f) {
      if (char* p = g_file_get_path(f)) {
        path = p;
        g_free(p);
      }
      g_object_unref(f);
    }
  }
  // The chooser is destroyed and the reference from gtk_file_chooser_native_new dropped before cb
  // runs.
  gtk_native_dialog_destroy(native);
  g_object_unref(native);
  if (!path.empty() && st->cb) st->cb(path);
}

void runFileChooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                    const std::string& suggestName, std::function<void(std::string)> cb) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !suggestName.empty())
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), suggestName.c_str());
  g_signal_connect(native, "response", G_CALLBACK(onFileResponse), new FileState{std::move(cb)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

GtkWidget* toolbarViewNew() {
  // At first the outer box holds only the top and bottom boxes; toolbarViewSetContent later
  // inserts the content between them.
  GtkWidget* tv = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(tv), top);
  gtk_box_append(GTK_BOX(tv), bottom);
  g_object_set_data(G_OBJECT(tv), kTopKey, top);
  g_object_set_data(G_OBJECT(tv), kBottomKey, bottom);
  return tv;
}

void toolbarViewAddTopBar(GtkWidget* tv, GtkWidget* bar) { gtk_box_append(part(tv, kTopKey), bar); }

void toolbarViewAddBottomBar(GtkWidget* tv, GtkWidget* bar) { gtk_box_append(part(tv, kBottomKey), bar); }

void toolbarViewSetContent(GtkWidget* tv, GtkWidget* content) {
  // Any previous content is removed first, so a second call replaces the content instead of adding
  // to it; a null content only clears it.
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(tv), kContentKey)))
    gtk_box_remove(GTK_BOX(tv), old);
  g_object_set_data(G_OBJECT(tv), kContentKey, content);
  if (!content) return;
  gtk_widget_set_vexpand(content, TRUE);
  // Inserting right after the top box keeps the order top bars, content, bottom bars, however the
  // calls are ordered.
  gtk_box_insert_child_after(GTK_BOX(tv), content, GTK_WIDGET(part(tv, kTopKey)));
}

Dialog* dialogNew(const std::string& title, int contentWidth, int contentHeight) {
  auto* d = new Dialog;
  GtkWidget* w = adw_window_new();
  d->window = GTK_WINDOW(w);
  gtk_window_set_title(d->window, title.c_str());
  gtk_window_set_modal(d->window, TRUE);
  gtk_window_set_destroy_with_parent(d->window, TRUE);
  // Non-positive sizes become -1, GTK's value for no default size in that direction.
  gtk_window_set_default_size(d->window, contentWidth > 0 ? contentWidth : -1,
                              contentHeight > 0 ? contentHeight : -1);
  // The record lives as long as the window object, so handlers that still hold
  // it after closing never see freed memory.
  liveDialogs().insert(d);
  // The destroy function runs when the window object is finalized; it takes the record out of the
  // live set before deleting it, so dialogClose can tell a freed pointer from a live one.
  g_object_set_data_full(G_OBJECT(w), kDialogKey, d, [](gpointer p) {
    liveDialogs().erase(static_cast<Dialog*>(p));
    delete static_cast<Dialog*>(p);
  });
  g_signal_connect(w, "close-request", G_CALLBACK(onCloseRequest), d);
  g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), d);

  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                       gtk_callback_action_new(onEscape, d, nullptr)));
  gtk_widget_add_controller(w, keys);
  return d;
}

void dialogSetChild(Dialog* d, GtkWidget* child) {
  if (!d->window) return;
  adw_window_set_content(ADW_WINDOW(d->window), child);
}

void dialogPresent(Dialog* d, GtkWindow* parent) {
  if (!d->window) return;
  if (parent) gtk_window_set_transient_for(d->window, parent);
  gtk_window_present(d->window);
}

void dialogClose(Dialog* d) {
  // A pointer that is not in the live set was freed along with its window, so it is turned away
  // before any member is read.
  if (!d || !liveDialogs().contains(d) || d->closedDone) return;
  GtkWindow* w = d->window;
  // Callbacks first, then destroy: gtk_window_close ignores a window that was
  // never shown, and a dialog must close whether or not it was presented.
  runClosed(d);
  if (w) gtk_window_destroy(w);
}

void dialogOnClosed(Dialog* d, std::function<void()> cb) { d->onClosed.push_back(std::move(cb)); }

void alertChoose(GtkWindow* parent, const std::string& message, const std::vector<std::string>& buttons,
                 int defaultIndex, int cancelIndex, std::function<void(int)> cb) {
  // No format strings: the message is set as plain data, so "%" shows as is.
  GtkWidget* dlg = adw_message_dialog_new(parent, nullptr, nullptr);
  AdwMessageDialog* md = ADW_MESSAGE_DIALOG(dlg);
  adw_message_dialog_set_heading_use_markup(md, FALSE);
  adw_message_dialog_set_heading(md, message.c_str());
  for (std::size_t i = 0; i < buttons.size(); i++)
    adw_message_dialog_add_response(md, std::to_string(i).c_str(), buttons[i].c_str());
  if (defaultIndex >= 0) adw_message_dialog_set_default_response(md, std::to_string(defaultIndex).c_str());
  // The close response makes Escape and the window's close button report cancelIndex through the
  // same response handler.
  adw_message_dialog_set_close_response(md, std::to_string(cancelIndex).c_str());
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);

  // Both handlers below share this one state; the response handler's closure deletes it when that
  // closure is destroyed.
  auto* st = new AlertState{std::move(cb), cancelIndex};
  g_signal_connect_data(
      dlg, "response",
      G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
        auto* s = static_cast<AlertState*>(data);
        if (s->done) return;
        s->done = true;
        int idx = s->cancelIndex;
        if (response) {
          char* end = nullptr;
          long v = std::strtol(response, &end, 10);
          // The id counts only when strtol used up the whole non-empty string; anything else
          // leaves cancelIndex.
          if (end && *end == '\0' && end != response) idx = static_cast<int>(v);
        }
        if (s->cb) s->cb(idx);
      }),
      st, [](gpointer data, GClosure*) { delete static_cast<AlertState*>(data); }, GConnectFlags(0));
  // Destroyed along with its parent before any answer: that counts as cancel.
  g_signal_connect(dlg, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<AlertState*>(data);
                     if (s->done) return;
                     s->done = true;
                     if (s->cb) s->cb(s->cancelIndex);
                   }),
                   st);
  gtk_window_present(GTK_WINDOW(dlg));
}

void fileOpen(GtkWindow* parent, const std::string& title, std::function<void(std::string)> cb) {
  runFileChooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, "", std::move(cb));
}

void fileSaveDialog(GtkWindow* parent, const std::string& title, const std::string& suggestName,
                    std::function<void(std::string)> cb) {
  runFileChooser(parent, title, GTK_FILE_CHOOSER_ACTION_SAVE, suggestName, std::move(cb));
}

}  // namespace app::compat
