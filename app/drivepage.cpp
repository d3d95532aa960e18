// The drive page. Every widget is touched on the main loop only; uploads,
// downloads, the quota and the purchase run on background threads and post
// their results back. The state document is read and changed under the
// account's mutex, never across a relay request or a dialog.
#include "app/drivepage.h"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/compat/compat.h"
#include "app/dialogs.h"
#include "app/drivelogic.h"
#include "app/listlogic.h"
#include "base/format.h"
#include "base/log.h"
#include "base/secure.h"
#include "core/drive.h"
#include "core/sanitize.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Shown in the details area when nothing is selected and on each change of folder.
constexpr const char* kHint = "Datei auswählen — oder oben eine neue Datei hochladen.";

// Connects "clicked" to a std::function that lives as long as the button.
void onClicked(GtkWidget* button, std::function<void()> fn) {
  // The heap std::function lives as long as the connection, and the destroy notify deletes it.
  g_signal_connect_data(
      button, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
}

// cls may be nullptr, for a button without a style class.
GtkWidget* newButton(const char* label, const char* cls, std::function<void()> fn) {
  GtkWidget* b = gtk_button_new_with_label(label);
  if (cls) gtk_widget_add_css_class(b, cls);
  onClicked(b, std::move(fn));
  return b;
}

// Gives icon-only buttons the same text as tooltip and as accessible name.
void speak(GtkWidget* w, const char* name) {
  gtk_widget_set_tooltip_text(w, name);
  gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

void setMargins(GtkWidget* w, int start, int end, int top, int bottom) {
  gtk_widget_set_margin_start(w, start);
  gtk_widget_set_margin_end(w, end);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_bottom(w, bottom);
}

GtkWidget* wrapLabel(const std::string& text) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  return l;
}

// A dialog with a header bar (title and close button) over the given content.
compat::Dialog* newDialog(const std::string& title, int w, int h, GtkWidget* content) {
  compat::Dialog* d = compat::dialogNew(title, w, h);
  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new(title.c_str(), ""));
  compat::toolbarViewAddTopBar(tv, header);
  compat::toolbarViewSetContent(tv, content);
  compat::dialogSetChild(d, tv);
  return d;
}

// Asks for one line of text; cb gets it on OK or Enter, "" when the dialog is
// closed any other way, and is called exactly once.
void askText(GtkWindow* parent, const std::string& title, const std::string& label, const std::string& initial,
             std::function<void(std::string)> cb) {
  struct Gate {
    std::function<void(std::string)> cb;
    bool done = false;
    void deliver(std::string s) {
      if (done) return;
      done = true;
      if (cb) cb(std::move(s));
    }
  };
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
  GtkWidget* cancel = gtk_button_new_with_label("Abbrechen");
  GtkWidget* ok = gtk_button_new_with_label("OK");
  gtk_widget_add_css_class(ok, "suggested-action");
  gtk_box_append(GTK_BOX(buttons), cancel);
  gtk_box_append(GTK_BOX(buttons), ok);
  gtk_box_append(GTK_BOX(box), l);
  gtk_box_append(GTK_BOX(box), entry);
  gtk_box_append(GTK_BOX(box), buttons);
  compat::Dialog* d = newDialog(title, 400, -1, box);
  auto submit = [d, gate, entry] {
    if (gate->done) return;
    gate->deliver(gtk_editable_get_text(GTK_EDITABLE(entry)));
    compat::dialogClose(d);
  };
  onClicked(ok, submit);
  g_signal_connect_data(
      entry, "activate",
      G_CALLBACK(+[](GtkEntry*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(submit),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  onClicked(cancel, [d] { compat::dialogClose(d); });
  compat::dialogOnClosed(d, [gate] { gate->deliver(""); });
  compat::dialogPresent(d, parent);
  gtk_widget_grab_focus(entry);
}

void confirmBox(GtkWindow* parent, const std::string& msg, std::function<void(bool)> cb) {
  compat::alertChoose(parent, msg, {"Abbrechen", "Okay"}, 1, 0, [cb = std::move(cb)](int idx) {
    if (cb) cb(idx == 1);
  });
}

std::string keyOf(gpointer item) {
  if (!item || !GTK_IS_STRING_OBJECT(item)) return "";
  const char* s = gtk_string_object_get_string(GTK_STRING_OBJECT(item));
  return s ? s : "";
}

std::string idOfKey(const std::string& key) { return key.size() > 2 && key.starts_with("f:") ? key.substr(2) : ""; }

// The row widgets: the entry's key rides on the row box, so a click, a drag or
// a drop always names the entry the row shows.
constexpr const char* kRowKey = "tovra-drive-key";

std::string rowKey(GtkWidget* row) {
  const char* k = static_cast<const char*>(g_object_get_data(G_OBJECT(row), kRowKey));
  return k ? k : "";
}

}  // namespace

DrivePage::DrivePage(PageHost& host) : host_(host) { build(); }

// Once the page is gone, its alive_ member is destroyed with it, so the weak_ptr copies held by
// posted callbacks and threads no longer lock and they skip their work.
DrivePage::~DrivePage() { *alive_ = false; }

void DrivePage::build() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  setMargins(box, 20, 20, 14, 10);

  // Where the page is: up one level, home, and the path as the page's title.
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  // The lock is released before enterFolder, because rebuild locks the same mutex again.
  upBtn_ = newButton("⬆", "flat", [this] {
    std::string up;
    {
      std::scoped_lock lock(host_.state().mu);
      up = driveUpOf(host_.state().doc, parent_);
    }
    enterFolder(up);
  });
  speak(upBtn_, "Eine Ebene höher");
  homeBtn_ = newButton("🏠", "flat", [this] { enterFolder(""); });
  speak(homeBtn_, "Zum obersten Ordner");
  crumb_ = wrapLabel("🗂 Laufwerk");
  gtk_widget_add_css_class(crumb_, "title-3");
  gtk_widget_set_hexpand(crumb_, TRUE);
  gtk_widget_set_valign(crumb_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(upBtn_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(homeBtn_, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(head), upBtn_);
  gtk_box_append(GTK_BOX(head), homeBtn_);
  gtk_box_append(GTK_BOX(head), crumb_);
  gtk_box_append(GTK_BOX(box), head);

  // The action row wraps onto further lines where the page is narrow.
  GtkWidget* actions = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(actions), GTK_SELECTION_NONE);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(actions), FALSE);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(actions), 10);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(actions), 6);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(actions), 6);
  // Enabled only while a folder is selected; showDetails sets that.
  openBtn_ = newButton("📂 Öffnen", nullptr, [this] {
    if (!curID_.empty()) enterFolder(curID_);
  });
  downBtn_ = newButton("⬇ Herunterladen", "suggested-action", [this] { download(); });
  renameBtn_ = newButton("✏️ Umbenennen", nullptr, [this] { rename(); });
  moveBtn_ = newButton("➜ Verschieben nach…", nullptr, [this] { moveDialog(); });
  delBtn_ = newButton("🗑 Löschen", "destructive-action", [this] { remove(); });
  // Told apart from the other pages' delete buttons by what it deletes.
  speak(delBtn_, "Aus dem Laufwerk löschen");
  // Upload and new folder are always enabled; the other five depend on the selection.
  GtkWidget* all[] = {newButton("📤 Datei hochladen", nullptr, [this] { upload(); }),
                      newButton("＋ Ordner", nullptr, [this] { mkdir(); }),
                      openBtn_,
                      downBtn_,
                      renameBtn_,
                      moveBtn_,
                      delBtn_};
  for (GtkWidget* b : all) {
    gtk_flow_box_append(GTK_FLOW_BOX(actions), b);
    // The flow box's own child would take a second tab stop per button.
    gtk_widget_set_focusable(gtk_widget_get_parent(b), FALSE);
  }
  gtk_box_append(GTK_BOX(box), actions);

  // Hidden until setError gives it text; selectable so the message can be copied.
  error_ = wrapLabel("");
  gtk_widget_add_css_class(error_, "error");
  gtk_label_set_selectable(GTK_LABEL(error_), TRUE);
  gtk_widget_set_visible(error_, FALSE);
  gtk_box_append(GTK_BOX(box), error_);

  // The list of the current folder, bound to entry ids.
  model_ = gtk_string_list_new(nullptr);
  sel_ = gtk_single_selection_new(G_LIST_MODEL(model_));
  // No autoselect, so filling the list never picks a row by itself; can-unselect lets rebuild
  // clear the selection with an invalid position.
  gtk_single_selection_set_autoselect(sel_, FALSE);
  gtk_single_selection_set_can_unselect(sel_, TRUE);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  // Runs once per list item widget, which GTK reuses for different rows; only the empty structure
  // is built here, and bind fills it.
  g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer data) {
                     auto* self = static_cast<DrivePage*>(data);
                     GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
                     setMargins(box, 8, 8, 6, 6);
                     GtkWidget* first = gtk_label_new("");
                     gtk_label_set_xalign(GTK_LABEL(first), 0);
                     gtk_label_set_ellipsize(GTK_LABEL(first), PANGO_ELLIPSIZE_MIDDLE);
                     GtkWidget* second = gtk_label_new("");
                     gtk_label_set_xalign(GTK_LABEL(second), 0);
                     gtk_widget_add_css_class(second, "dim-label");
                     gtk_widget_add_css_class(second, "caption");
                     gtk_box_append(GTK_BOX(box), first);
                     gtk_box_append(GTK_BOX(box), second);

                     // Dragging a row carries its key; dropping a row onto a
                     // folder row moves the entry into that folder.
                     GtkDragSource* drag = gtk_drag_source_new();
                     gtk_drag_source_set_actions(drag, GDK_ACTION_MOVE);
                     // Reads the key when the drag starts, because a recycled row may show another
                     // entry than at setup; with no key no content is offered and the drag does
                     // not start.
                     g_signal_connect(drag, "prepare",
                                      G_CALLBACK(+[](GtkDragSource* src, double, double, gpointer) -> GdkContentProvider* {
                                        GtkWidget* row = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(src));
                                        const std::string key = rowKey(row);
                                        if (key.empty()) return nullptr;
                                        return gdk_content_provider_new_typed(G_TYPE_STRING, key.c_str());
                                      }),
                                      nullptr);
                     gtk_widget_add_controller(box, GTK_EVENT_CONTROLLER(drag));
                     GtkDropTarget* drop = gtk_drop_target_new(G_TYPE_STRING, GDK_ACTION_MOVE);
                     g_signal_connect(drop, "drop",
                                      G_CALLBACK(+[](GtkDropTarget* t, const GValue* v, double, double,
                                                     gpointer data) -> gboolean {
                                        auto* page = static_cast<DrivePage*>(data);
                                        GtkWidget* row = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(t));
                                        const std::string target = idOfKey(rowKey(row));
                                        const char* s = g_value_get_string(v);
                                        const std::string moved = idOfKey(s ? s : "");
                                        // Refuses strings without the "f:" prefix, a missing
                                        // target and a drop of a row onto itself.
                                        if (target.empty() || moved.empty() || target == moved) return FALSE;
                                        {
                                          std::scoped_lock lock(page->host_.state().mu);
                                          // Only a live folder accepts the drop; file rows return
                                          // FALSE.
                                          const auto* e = liveDriveEntry(page->host_.state().doc, target);
                                          if (!e || e->Kind != "d") return FALSE;
                                        }
                                        // Not while GTK still delivers the drop.
                                        std::weak_ptr<bool> alive = page->alive_;
                                        postToMain([page, alive, moved, target] {
                                          if (alive.lock()) page->moveTo(moved, target);
                                        });
                                        return TRUE;
                                      }),
                                      self);
                     gtk_widget_add_controller(box, GTK_EVENT_CONTROLLER(drop));
                     gtk_list_item_set_child(item, box);
                   }),
                   this);
  // Stores the row's key on the box, replacing the key of whatever entry the recycled row showed
  // before; g_free releases the copy.
  g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer data) {
                     auto* self = static_cast<DrivePage*>(data);
                     GtkWidget* box = gtk_list_item_get_child(item);
                     const std::string key = keyOf(gtk_list_item_get_item(item));
                     g_object_set_data_full(G_OBJECT(box), kRowKey, g_strdup(key.c_str()), g_free);
                     DriveRowText t;
                     {
                       std::scoped_lock lock(self->host_.state().mu);
                       // An entry that is gone by bind time leaves both texts empty.
                       if (const auto* e = liveDriveEntry(self->host_.state().doc, idOfKey(key)))
                         t = driveRowText(*e);
                     }
                     GtkWidget* first = gtk_widget_get_first_child(box);
                     // The first and second children are the two labels, in the order setup
                     // appended them.
                     GtkWidget* second = gtk_widget_get_next_sibling(first);
                     gtk_label_set_text(GTK_LABEL(first), t.first.c_str());
                     gtk_label_set_text(GTK_LABEL(second), t.second.c_str());
                     gtk_widget_set_visible(second, !t.second.empty());
                     // Screen readers announce the row as one: name, then size.
                     const std::string spoken = t.second.empty() ? t.first : t.first + ", " + t.second;
                     // The parent is the widget the list wraps around the box; it gets the same
                     // label, so the row is announced under this name.
                     for (GtkWidget* w : {box, gtk_widget_get_parent(box)})
                       if (w) gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                             spoken.c_str(), -1);
                   }),
                   this);
  // The list view takes over the selection model and the factory.
  listView_ = gtk_list_view_new(GTK_SELECTION_MODEL(sel_), factory);
  gtk_list_view_set_show_separators(GTK_LIST_VIEW(listView_), TRUE);
  // A click or a key selects (and shows the details); Enter or a double click
  // opens. Hovering does nothing.
  gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(listView_), FALSE);
  g_signal_connect(listView_, "activate", G_CALLBACK(+[](GtkListView*, guint pos, gpointer data) {
                     auto* self = static_cast<DrivePage*>(data);
                     // The key is read at once, because the position may name a different row
                     // after the list changes.
                     gpointer item = g_list_model_get_item(G_LIST_MODEL(self->model_), pos);
                     const std::string key = keyOf(item);
                     if (item) g_object_unref(item);
                     // The list changes when a folder opens: not inside its own signal.
                     std::weak_ptr<bool> alive = self->alive_;
                     postToMain([self, alive, key] {
                       if (alive.lock()) self->activateKey(key);
                     });
                   }),
                   this);
  // Every selection change reaches onSelection, which ignores the changes made during rebuild.
  g_signal_connect(sel_, "selection-changed", G_CALLBACK(+[](GtkSelectionModel*, guint, guint, gpointer data) {
                     static_cast<DrivePage*>(data)->onSelection();
                   }),
                   this);

  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), listView_);
  gtk_widget_add_css_class(scroll, "card");

  // Shown by the stack in place of the list whenever the folder has no entries.
  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "folder-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "Dieser Ordner ist leer");
  adw_status_page_set_description(ADW_STATUS_PAGE(empty),
                                  "Dateien hierher ziehen oder „Datei hochladen“ wählen.");
  gtk_widget_add_css_class(empty, "compact");

  listStack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(listStack_), scroll, "list");
  gtk_stack_add_named(GTK_STACK(listStack_), empty, "empty");
  gtk_widget_set_vexpand(listStack_, TRUE);
  // Keeps the list at least 140 px tall when the page scrolls as a whole.
  gtk_widget_set_size_request(listStack_, -1, 140);
  gtk_box_append(GTK_BOX(box), listStack_);

  info_ = wrapLabel(kHint);
  gtk_label_set_selectable(GTK_LABEL(info_), TRUE);
  gtk_box_append(GTK_BOX(box), info_);

  GtkWidget* quotaRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  // Stays as a placeholder until refreshQuota posts the relay's numbers.
  quotaLabel_ = gtk_label_new("— / —");
  gtk_widget_add_css_class(quotaLabel_, "dim-label");
  gtk_widget_add_css_class(quotaLabel_, "caption");
  quota_ = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  gtk_widget_set_hexpand(GTK_WIDGET(quota_), TRUE);
  gtk_widget_set_valign(GTK_WIDGET(quota_), GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(quotaRow), quotaLabel_);
  gtk_box_append(GTK_BOX(quotaRow), GTK_WIDGET(quota_));
  gtk_box_append(GTK_BOX(box), quotaRow);
  // Hidden until the quota answer offers a tier and is Enabled.
  tierBtn_ = newButton("＋ Speicher kaufen", nullptr, [this] { buyTier(); });
  gtk_widget_set_halign(tierBtn_, GTK_ALIGN_START);
  gtk_widget_set_visible(tierBtn_, FALSE);
  gtk_box_append(GTK_BOX(box), tierBtn_);

  // A page shorter than its content scrolls as a whole; the list keeps a
  // useful height inside it.
  root_ = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(root_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(root_), box);

  // Files dropped from outside are uploaded into the folder shown.
  GtkDropTarget* files = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  g_signal_connect(files, "drop",
                   G_CALLBACK(+[](GtkDropTarget*, const GValue* v, double, double, gpointer data) -> gboolean {
                     auto* self = static_cast<DrivePage*>(data);
                     auto* list = static_cast<GdkFileList*>(g_value_get_boxed(v));
                     if (!list) return FALSE;
                     GSList* items = gdk_file_list_get_files(list);
                     bool any = false;
                     for (GSList* it = items; it; it = it->next) {
                       char* path = g_file_get_path(G_FILE(it->data));
                       if (path) {
                         self->uploadPath(path);
                         any = true;
                       } else {
                         self->host_.toast("Nur lokale Dateien werden unterstützt");
                       }
                       g_free(path);
                     }
                     g_slist_free(items);
                     return any ? TRUE : FALSE;
                   }),
                   this);
  gtk_widget_add_controller(root_, GTK_EVENT_CONTROLLER(files));
  // Dropping a row onto "up one level" moves the entry into the folder above.
  GtkDropTarget* up = gtk_drop_target_new(G_TYPE_STRING, GDK_ACTION_MOVE);
  g_signal_connect(up, "drop",
                   G_CALLBACK(+[](GtkDropTarget*, const GValue* v, double, double, gpointer data) -> gboolean {
                     auto* self = static_cast<DrivePage*>(data);
                     const char* s = g_value_get_string(v);
                     const std::string moved = idOfKey(s ? s : "");
                     if (moved.empty() || self->parent_.empty()) return FALSE;
                     std::string target;
                     {
                       std::scoped_lock lock(self->host_.state().mu);
                       target = driveUpOf(self->host_.state().doc, self->parent_);
                     }
                     std::weak_ptr<bool> alive = self->alive_;
                     postToMain([self, alive, moved, target] {
                       if (alive.lock()) self->moveTo(moved, target);
                     });
                     return TRUE;
                   }),
                   this);
  gtk_widget_add_controller(upBtn_, GTK_EVENT_CONTROLLER(up));

  // Forced so the first fill splices even though an empty folder's signature equals the empty
  // initial one.
  rebuild(true);
}

void DrivePage::shown() {
  // Unforced: unchanged rows keep their scroll position and selection.
  rebuild(false);
  refreshQuota();
  // After the sidebar's own status for the folder it switched to.
  std::weak_ptr<bool> alive = alive_;
  // Checks both that the page is alive and that a window exists before it reads the model's row
  // count for the status.
  postToMain([this, alive] {
    if (!alive.lock() || !host_.window()) return;
    std::string crumb;
    {
      std::scoped_lock lock(host_.state().mu);
      crumb = driveCrumbNameOf(host_.state().doc, parent_);
    }
    const auto n = static_cast<std::int64_t>(g_list_model_get_n_items(G_LIST_MODEL(model_)));
    host_.setStatus((crumb.empty() ? std::string("Laufwerk") : "🗂 " + crumb) + " · " +
                    plural(n, "Eintrag", "Einträge"));
  });
}

void DrivePage::modelChanged() {
  // Without a window there is nothing to redraw.
  if (!host_.window()) return;
  rebuild(false);
}

void DrivePage::rebuild(bool force) {
  std::vector<std::string> keys, sig;
  std::string crumb;
  bool hasUp;
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    // The folder shown may have gone on another device: show the nearest
    // folder above it that is still there.
    for (int step = 0; step < 64 && !parent_.empty(); ++step) {
      auto it = st.doc.Files.find(parent_);
      if (it == st.doc.Files.end()) {
        parent_.clear();
        break;
      }
      if (it->second.Gone == 0 && it->second.Kind == "d") break;
      parent_ = it->second.Parent;
    }
    // Still not a live folder after the climb: fall back to the top level.
    if (!parent_.empty() && !liveDriveEntry(st.doc, parent_)) parent_.clear();
    for (const auto& e : driveEntriesOf(st.doc, parent_)) {
      keys.push_back("f:" + e.ID);
      const auto t = driveRowText(e);
      // The signature is the key plus the row texts, joined by the unit separator. Any change in
      // membership, order, name or size alters the vector. An equal vector skips the splice, so
      // document changes elsewhere do not reset the list.
      sig.push_back(keys.back() + '\x1f' + t.first + '\x1f' + t.second);
    }
    crumb = driveCrumbNameOf(st.doc, parent_);
    hasUp = !parent_.empty();
  }
  gtk_label_set_text(GTK_LABEL(crumb_), ("🗂 Laufwerk" + (crumb.empty() ? "" : " / " + crumb)).c_str());
  gtk_widget_set_sensitive(upBtn_, hasUp);
  gtk_stack_set_visible_child_name(GTK_STACK(listStack_), keys.empty() ? "empty" : "list");
  if (force || sig != shownSig_) {
    shownSig_ = std::move(sig);
    std::vector<const char*> strv;
    strv.reserve(keys.size() + 1);
    for (const auto& k : keys) strv.push_back(k.c_str());
    strv.push_back(nullptr);
    // Set because the splice and set_selected emit selection-changed; onSelection ignores those
    // signals, so curID_ is not overwritten by them.
    rebuilding_ = true;
    gtk_string_list_splice(model_, 0, g_list_model_get_n_items(G_LIST_MODEL(model_)), strv.data());
    // The selection follows the entry, wherever its row is now.
    guint pos = GTK_INVALID_LIST_POSITION;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!curID_.empty() && keys[i] == "f:" + curID_) pos = static_cast<guint>(i);
    gtk_single_selection_set_selected(sel_, pos);
    rebuilding_ = false;
  }
  // Runs even when the rows are unchanged, so the details follow renames and deletions.
  showDetails();
}

void DrivePage::showDetails() {
  std::optional<core::DriveEntry> e;
  std::string text;
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    // The entry is copied out under the lock, so the widgets are updated after it is released.
    if (const auto* p = liveDriveEntry(st.doc, curID_)) {
      e = *p;
      text = driveDetails(st.doc, *p);
    }
  }
  if (!e) {
    // The notice appears only if something was selected. Clearing curID_ disables the entry
    // buttons below.
    if (!curID_.empty()) gtk_label_set_text(GTK_LABEL(info_), "Der Eintrag ist nicht mehr da.");
    curID_.clear();
  } else {
    gtk_label_set_text(GTK_LABEL(info_), text.c_str());
  }
  const bool folder = e && e->Kind == "d";
  gtk_widget_set_sensitive(openBtn_, folder);
  // Downloads need a file with a non-empty Msha.
  gtk_widget_set_sensitive(downBtn_, e && !folder && !e->Msha.empty());
  for (GtkWidget* b : {renameBtn_, moveBtn_, delBtn_}) gtk_widget_set_sensitive(b, e.has_value());
}

void DrivePage::onSelection() {
  if (rebuilding_) return;
  const std::string key = keyOf(gtk_single_selection_get_selected_item(sel_));
  const std::string id = idOfKey(key);
  // Unselecting gives no item and an empty id; curID_ and the details are then left unchanged.
  if (id.empty()) return;
  curID_ = id;
  std::string name;
  {
    std::scoped_lock lock(host_.state().mu);
    if (const auto* e = liveDriveEntry(host_.state().doc, id)) name = e->Name;
  }
  base::logf("drive open id=%s name=%q", id, name);
  setError("");
  showDetails();
}

// Unknown keys do nothing. A folder opens; a file is selected, and its save dialog opens at once.
void DrivePage::activateKey(const std::string& key) {
  const std::string id = idOfKey(key);
  bool folder = false;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto* e = liveDriveEntry(host_.state().doc, id);
    if (!e) return;
    folder = e->Kind == "d";
  }
  if (folder) {
    enterFolder(id);
    return;
  }
  curID_ = id;
  showDetails();
  download();
}

// Clears the selection and forces a rebuild, so the new folder's rows replace the old ones even if
// their signatures match.
void DrivePage::enterFolder(std::string id) {
  parent_ = id;
  curID_.clear();
  base::logf("drive ordner id=%s", id);
  gtk_label_set_text(GTK_LABEL(info_), kHint);
  rebuild(true);
}

// Switches to the folder the list shows the entry in. enterFolder clears curID_, so curID_ is set
// afterwards and the forced rebuild selects the entry's row.
void DrivePage::selectEntry(std::string id) {
  std::string where;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto* e = liveDriveEntry(host_.state().doc, id);
    if (!e) return;
    where = core::VisibleParent(host_.state().doc, *e);
  }
  if (where != parent_) enterFolder(where);
  curID_ = id;
  rebuild(true);
}

void DrivePage::setError(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(error_), text.c_str());
  // An empty text hides the error line.
  gtk_widget_set_visible(error_, !text.empty());
}

void DrivePage::fail(const base::Error& err) {
  // In full where it happened, and in the log and a toast as everywhere.
  if (host_.window()) setError("Fehler: " + err.message());
  host_.errToast(err);
}

void DrivePage::upload() {
  compat::fileOpen(host_.window(), "Datei ins Laufwerk legen", [this, alive = std::weak_ptr<bool>(alive_)](std::string path) {
    if (!alive.lock()) return;
    // An empty path from the chooser gets the toast and no upload.
    if (path.empty()) {
      host_.toast("Nur lokale Dateien werden unterstützt");
      return;
    }
    uploadPath(path);
  });
}

void DrivePage::uploadPath(const std::string& path) {
  // The file goes into the folder shown when the upload starts.
  const std::string parent = parent_;
  std::weak_ptr<bool> alive = alive_;
  PageHost* host = &host_;
  setError("");
  // The thread never touches the page directly. It posts each step, and post drops the step once
  // the page is gone.
  std::thread([this, host, alive, path, parent] {
    auto post = [alive](std::function<void()> fn) {
      postToMain([alive, fn = std::move(fn)] {
        if (alive.lock()) fn();
      });
    };
    auto data = readFileAbs(path);
    if (!data) {
      post([this, err = data.error()] { fail(err); });
      return;
    }
    const std::string name = basename(path);
    const std::string status = base::format("Lade %s hoch (%s)…", name, fmtSize(static_cast<std::int64_t>(data->size())));
    post([host, status] { host->setStatus(status); });
    auto c = host->client();
    const auto* key = host->key();
    // The read plain bytes are wiped before giving up.
    if (!c || !key) {
      base::wipe(data->data(), data->size());
      post([this] { fail(base::Error(std::string("keine Verbindung zum Relay"))); });
      return;
    }
    auto& st = host->state();
    // Ten minutes for the whole upload; cancel afterwards releases the context.
    auto [ctx, cancel] = base::Context::background().withTimeout(600s);
    // Noted in the local copy first: blobs of an upload cut short by the end
    // of the program are released by the next run.
    auto res = core::uploadNoted(ctx, *c, *key, st, *data, name, core::MimeByName(path), parent,
                                 [post, host](const std::string& p) { post([host, p] { host->setStatus(p); }); });
    cancel();
    // The plaintext is wiped after the upload, whether it succeeded or failed.
    base::wipe(data->data(), data->size());
    post([this, host, res = std::move(res)] {
      if (!res) {
        host->setStatus("Hochladen fehlgeschlagen");
        fail(res.error());
        return;
      }
      base::logf("drive upload ok id=%s name=%q", res->ID, res->Name);
      // documentChanged runs even when the window is gone; the quota and the messages need the
      // window.
      host->documentChanged();
      if (!host->window()) return;
      refreshQuota();
      host->setStatus("Hochgeladen: " + res->Name);
      host->toast("Datei im Laufwerk gespeichert");
    });
  }).detach();
}

void DrivePage::mkdir() {
  // The folder goes into parent_ as it is when the name is entered. A name that is blank after
  // trimming creates nothing.
  askText(host_.window(), "Neuer Ordner", "Name:", "", [this, alive = std::weak_ptr<bool>(alive_)](std::string answer) {
    if (!alive.lock()) return;
    const std::string name(base::trimSpace(answer));
    if (name.empty()) return;
    core::DriveEntry e;
    {
      std::scoped_lock lock(host_.state().mu);
      e = core::Mkdir(host_.state().doc, name, parent_);
    }
    base::logf("drive mkdir id=%s name=%q", e.ID, e.Name);
    // Selecting the new folder makes the rebuild triggered by documentChanged highlight its row.
    curID_ = e.ID;
    host_.documentChanged();
  });
}

void DrivePage::rename() {
  // The id is taken when the dialog opens, so changing the selection meanwhile does not redirect
  // the rename.
  const std::string id = curID_;
  std::string current;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto* e = liveDriveEntry(host_.state().doc, id);
    if (!e) return;
    current = e->Name;
  }
  askText(host_.window(), "Umbenennen", "Neuer Name:", current,
          [this, alive = std::weak_ptr<bool>(alive_), id, current](std::string answer) {
            if (!alive.lock()) return;
            const std::string name(base::trimSpace(answer));
            // An empty name or an unchanged name does nothing.
            if (name.empty() || name == current) return;
            base::Status res;
            {
              std::scoped_lock lock(host_.state().mu);
              res = core::RenameFile(host_.state().doc, id, name);
            }
            if (!res) {
              fail(res.error());
              return;
            }
            base::logf("drive rename id=%s name=%q", id, name);
            host_.documentChanged();
          });
}

void DrivePage::moveTo(const std::string& id, const std::string& target) {
  base::Status res;
  std::string name;
  {
    std::scoped_lock lock(host_.state().mu);
    auto& doc = host_.state().doc;
    const auto* e = liveDriveEntry(doc, id);
    if (!e) return;
    // Nothing happens when the entry is already in the target as the list shows it; an entry that
    // is gone is ignored as well.
    if (core::VisibleParent(doc, *e) == target) return;
    name = e->Name;
    res = core::MoveFile(doc, id, target);
  }
  if (!res) {
    fail(res.error());
    return;
  }
  base::logf("drive move id=%s nach=%s", id, target.empty() ? "/" : target);
  setError("");
  host_.documentChanged();
  host_.toast("„" + name + "“ verschoben");
}

// The targets are computed when the dialog opens. Each target button closes the dialog before it
// moves the entry.
void DrivePage::moveDialog() {
  const std::string id = curID_;
  std::vector<DriveTarget> targets;
  std::string name;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto* e = liveDriveEntry(host_.state().doc, id);
    if (!e) return;
    name = e->Name;
    targets = driveMoveTargets(host_.state().doc, id);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  setMargins(box, 16, 16, 12, 12);
  gtk_box_append(GTK_BOX(box), wrapLabel("„" + name + "“ verschieben nach:"));
  GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), list);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_box_append(GTK_BOX(box), scroll);
  if (targets.empty()) gtk_box_append(GTK_BOX(list), wrapLabel("Kein anderer Ordner vorhanden."));
  compat::Dialog* d = newDialog("Verschieben nach…", 420, 380, box);
  for (const auto& t : targets) {
    // The top-level target has an empty id and gets its own label instead of its "/" path.
    const std::string label = "📁 " + (t.id.empty() ? std::string("/ (oberste Ebene)") : t.path);
    GtkWidget* b = gtk_button_new_with_label(label.c_str());
    gtk_widget_add_css_class(b, "flat");
    gtk_label_set_xalign(GTK_LABEL(gtk_button_get_child(GTK_BUTTON(b))), 0);
    onClicked(b, [this, alive = std::weak_ptr<bool>(alive_), d, id, target = t.id] {
      compat::dialogClose(d);
      if (alive.lock()) moveTo(id, target);
    });
    gtk_box_append(GTK_BOX(list), b);
  }
  GtkWidget* cancel = gtk_button_new_with_label("Abbrechen");
  gtk_widget_set_halign(cancel, GTK_ALIGN_END);
  onClicked(cancel, [d] { compat::dialogClose(d); });
  gtk_box_append(GTK_BOX(box), cancel);
  compat::dialogPresent(d, host_.window());
}

void DrivePage::remove() {
  const std::string id = curID_;
  std::string name;
  bool folder = false;
  DrivePlan plan;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto* e = liveDriveEntry(host_.state().doc, id);
    if (!e) return;
    name = e->Name;
    folder = e->Kind == "d";
    if (folder) plan = drivePlanOf(host_.state().doc, id);
  }
  std::weak_ptr<bool> alive = alive_;
  // A file, or a folder whose plan holds only itself, gets the plain confirmation; the plan is
  // computed for folders only.
  if (!folder || plan.paths.size() <= 1) {
    confirmBox(host_.window(), "🗑 „" + name + "“ entfernen? Die Server-Blobs werden freigegeben.",
               [this, alive, id](bool ok) {
                 if (ok && alive.lock()) removeNow(id);
               });
    return;
  }
  // A folder with content: say what goes before anything goes.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  setMargins(box, 16, 16, 12, 12);
  gtk_box_append(GTK_BOX(box), wrapLabel("🗑 „" + name + "“ und alles darin entfernen? " + drivePlanSummary(plan) +
                                         ". Die Server-Blobs werden freigegeben."));
  GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  for (const auto& p : plan.paths) {
    GtkWidget* l = wrapLabel(p);
    gtk_widget_add_css_class(l, "caption");
    gtk_box_append(GTK_BOX(list), l);
  }
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), list);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_box_append(GTK_BOX(box), scroll);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label("Abbrechen");
  GtkWidget* ok = gtk_button_new_with_label("🗑 Alles löschen");
  gtk_widget_add_css_class(ok, "destructive-action");
  gtk_box_append(GTK_BOX(buttons), cancel);
  gtk_box_append(GTK_BOX(buttons), ok);
  gtk_box_append(GTK_BOX(box), buttons);
  compat::Dialog* d = newDialog("Ordner löschen", 460, 420, box);
  onClicked(cancel, [d] { compat::dialogClose(d); });
  onClicked(ok, [this, alive, d, id] {
    compat::dialogClose(d);
    if (alive.lock()) removeNow(id);
  });
  compat::dialogPresent(d, host_.window());
  // Focus starts on cancel, so a stray Enter does not delete the whole tree.
  gtk_widget_grab_focus(cancel);
}

void DrivePage::removeNow(const std::string& id) {
  // Tombstones first: the blobs are released only after the relay acknowledged
  // the document that buries them (the push works through releaseQueue), so no
  // device is left with a live entry whose blobs are gone.
  base::Result<std::vector<std::string>> res;
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    // BuryTree returns the Msha values to release; each one is queued once, even when several
    // entries share it or it is already queued.
    res = core::BuryTree(st.doc, id);
    if (res)
      for (const auto& msha : *res)
        if (std::find(st.releaseQueue.begin(), st.releaseQueue.end(), msha) == st.releaseQueue.end())
          st.releaseQueue.push_back(msha);
  }
  if (!res) {
    fail(res.error());
    return;
  }
  base::logf("drive delete id=%s dateien=%d", id, res->size());
  setError("");
  host_.documentChanged();
  if (!host_.window()) return;
  gtk_label_set_text(GTK_LABEL(info_), "Gelöscht.");
  // The blobs go with the push a few seconds from now; the quota shows it then.
  refreshQuota();
  std::weak_ptr<bool> alive = alive_;
  // The callback is on the heap and freed by the destroy notify after its single run
  // (G_SOURCE_REMOVE).
  auto* later = new std::function<void()>([this, alive] {
    if (alive.lock() && host_.window()) refreshQuota();
  });
  // A second quota refresh 10 s later catches the space freed by the push.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 10,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void DrivePage::download() {
  const std::string id = curID_;
  std::string name;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto* e = liveDriveEntry(host_.state().doc, id);
    // Folders, unknown ids and entries without an Msha cannot be downloaded.
    if (!e || e->Kind == "d" || e->Msha.empty()) return;
    name = e->Name;
  }
  std::weak_ptr<bool> alive = alive_;
  PageHost* host = &host_;
  // id and name are captured now; the save dialog may stay open while the selection moves on.
  fileSave(host_.window(), name, "Datei speichern unter", [this, host, alive, id, name](std::string path) {
    if (!alive.lock()) return;
    setError("");
    std::thread([this, host, alive, id, name, path] {
      auto post = [alive](std::function<void()> fn) {
        postToMain([alive, fn = std::move(fn)] {
          if (alive.lock()) fn();
        });
      };
      post([host, name] { host->setStatus("Lade „" + name + "“ herunter…"); });
      auto c = host->client();
      const auto* key = host->key();
      if (!c || !key) return;
      auto& st = host->state();
      auto [ctx, cancel] = base::Context::background().withTimeout(600s);
      // DownloadFile gets the mutex together with the document, and this thread does not take the
      // lock itself.
      auto data = core::DownloadFile(ctx, *c, *key, st.doc, st.mu, id);
      cancel();
      if (!data) {
        post([this, host, err = data.error()] {
          host->setStatus("Download fehlgeschlagen");
          fail(err);
        });
        return;
      }
      auto written = writeFileAbs(path, *data);
      // The plaintext is wiped after the write, whether the write succeeded or not.
      base::wipe(data->data(), data->size());
      post([this, host, written, path] {
        if (!written) {
          fail(written.error());
          return;
        }
        host->setStatus("Gespeichert: " + basename(path));
        host->toast("Datei gespeichert");
      });
    }).detach();
  });
}

// Runs on a thread with a 30 s timeout. Failures only go to the log, and the previous display
// stays.
void DrivePage::refreshQuota() {
  std::weak_ptr<bool> alive = alive_;
  PageHost* host = &host_;
  std::thread([this, host, alive] {
    auto c = host->client();
    if (!c) return;
    auto [ctx, cancel] = base::Context::background().withTimeout(30s);
    auto usage = c->DriveUsage(ctx);
    cancel();
    if (!usage) {
      base::logf("drive usage: %v", usage.error());
      return;
    }
    base::logf("drive usage: %d / %d", usage->UsedBytes, usage->QuotaBytes);
    postToMain([this, host, alive, u = *usage] {
      if (!alive.lock() || !host->window()) return;
      // A zero quota shows an empty bar instead of dividing by zero; 512 MiB used of 1 GiB gives
      // 0.5.
      const double frac =
          u.QuotaBytes > 0 ? static_cast<double>(u.UsedBytes) / static_cast<double>(u.QuotaBytes) : 0.0;
      gtk_progress_bar_set_fraction(quota_, frac);
      gtk_label_set_text(GTK_LABEL(quotaLabel_),
                         base::format("%s / %s", fmtSize(u.UsedBytes), fmtSize(u.QuotaBytes)).c_str());
      // Kept for buyTier; only the first tier is offered.
      tiers_ = u.Tiers;
      if (!u.Tiers.empty()) {
        gtk_button_set_label(GTK_BUTTON(tierBtn_),
                             base::format("＋ %d GB für %d sats", u.Tiers[0].GB, u.Tiers[0].Sats).c_str());
        // With no tiers offered, the button keeps its previous label and visibility.
        gtk_widget_set_visible(tierBtn_, u.Enabled);
      }
    });
  }).detach();
}

void DrivePage::buyTier() {
  if (tiers_.empty()) return;
  // The tier is copied when clicked; BuyTier below buys index 0, the tier the button named.
  const auto tier = tiers_[0];
  base::logf("drive kauf: frage %d GB für %d sats", tier.GB, tier.Sats);
  std::weak_ptr<bool> alive = alive_;
  PageHost* host = &host_;
  confirmBox(host_.window(), base::format("Speicherstufe kaufen: %d GB für %d sats?", tier.GB, tier.Sats),
             [this, host, alive](bool ok) {
               if (!ok || !alive.lock()) return;
               setError("");
               std::thread([this, host, alive] {
                 auto c = host->client();
                 if (!c) return;
                 auto [ctx, cancel] = base::Context::background().withTimeout(30s);
                 auto res = c->BuyTier(ctx, 0);
                 cancel();
                 postToMain([this, host, alive, res] {
                   if (!alive.lock()) return;
                   if (!res) {
                     // The relay's answer stays in full behind the reason in
                     // the user's words.
                     const bool broke = res.error().message().find(": 402") != std::string::npos;
                     fail(broke ? base::errorf("Guthaben unzureichend: %w", res.error()) : res.error());
                     return;
                   }
                   host->toast("Speicherstufe gekauft");
                   // The new quota comes from the relay, not from the tier bought.
                   refreshQuota();
                 });
               }).detach();
             });
}

}  // namespace app
