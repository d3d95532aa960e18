// The mail pane: the list of a folder (rows bound to record keys and rebuilt
// from the model), its search, and the reader with its action row.
#include <algorithm>

#include "app/app.h"
#include "app/attachments.h"
#include "app/listlogic.h"
#include "app/mailpane.h"
#include "base/log.h"
#include "core/sanitize.h"

namespace app {

namespace {

// Switches a subject label between the unread look ("heading") and the read look ("dim-label"). It
// removes the other class first, so a label that is rebound many times never carries both.
void setHeading(GtkWidget* l, bool read) {
  if (read) {
    gtk_widget_remove_css_class(l, "heading");
    gtk_widget_add_css_class(l, "dim-label");
  } else {
    gtk_widget_remove_css_class(l, "dim-label");
    gtk_widget_add_css_class(l, "heading");
  }
}

// How long a delete can be undone before it is final.
constexpr int kUndoSeconds = 6;

// The tooltip names the action's key, since the label alone shows only a symbol and a word.
GtkWidget* actionButton(const char* label, const char* tooltip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tooltip);
  return b;
}

}  // namespace

// Pairs the pane with one of its member functions, so a single static click handler can serve
// every action button. Each connection owns its own heap copy, which the closure's destroy notify
// deletes.
struct MailPane::boundClick {
  MailPane* pane;
  void (MailPane::*fn)();
};

// reader_ is created in the initializer list, before build() runs, because build() places
// reader_->widget() in the layout and sets reader_->onSave.
MailPane::MailPane(PageHost& host) : host_(host), reader_(std::make_unique<ReaderPane>(host)) { build(); }

MailPane::~MailPane() = default;

// Builds the whole widget tree once. The chain is a string list of row keys, then a single
// selection, then a list view whose factory fills rows. Beside it sit a stack switching between
// that list and an empty page, the search bar, the action row and the paned split.
void MailPane::build() {
  // The model holds only row keys; the text a row shows is looked up from the state at bind time
  // through rowText.
  model_ = gtk_string_list_new(nullptr);
  sel_ = gtk_single_selection_new(G_LIST_MODEL(model_));
  // Without autoselect a freshly filled model selects nothing, so no mail opens by itself.
  // can_unselect lets rebuild() set GTK_INVALID_LIST_POSITION when the selected key is gone.
  gtk_single_selection_set_autoselect(sel_, FALSE);
  gtk_single_selection_set_can_unselect(sel_, TRUE);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer p) {
                     static_cast<MailPane*>(p)->rowSetup(item);
                   }),
                   this);
  g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer p) {
                     static_cast<MailPane*>(p)->rowBind(item);
                   }),
                   this);
  g_signal_connect(factory, "teardown", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer p) {
                     // The toolkit disposes the item after this; no rebind may see it.
                     static_cast<MailPane*>(p)->rows_.erase(item);
                   }),
                   this);
  // gtk_list_view_new takes ownership of the model it is given, so the extra reference keeps sel_
  // valid for the pane's own calls.
  listView_ = gtk_list_view_new(GTK_SELECTION_MODEL(g_object_ref(sel_)), factory);
  gtk_list_view_set_show_separators(GTK_LIST_VIEW(listView_), TRUE);
  // Not single-click-activate: with it GTK selects the row under the pointer on
  // hover, and a selection opens the row (a mail marked read, a draft's
  // compose dialog) without any click. A click or the keyboard selects and so
  // opens; Enter and a double click activate.
  gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(listView_), FALSE);
  // Enter or a double click opens the row even when it is already open, unlike a plain selection,
  // which rowSelected() skips for the inbox mail already in the reader.
  g_signal_connect(listView_, "activate", G_CALLBACK(+[](GtkListView*, guint pos, gpointer p) {
                     auto* self = static_cast<MailPane*>(p);
                     if (pos < self->keys_.size()) self->open(self->keys_[pos]);
                   }),
                   this);
  // Only a selection made by the user opens a row. Each spot where the program moves the selection
  // sets opening_ to false around the move. rowSelected() reads the current selection itself and
  // ignores the signal's position.
  g_signal_connect(sel_, "selection-changed", G_CALLBACK(+[](GtkSelectionModel*, guint, guint n, gpointer p) {
                     auto* self = static_cast<MailPane*>(p);
                     if (n > 0 && self->opening_) self->rowSelected();
                   }),
                   this);

  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), listView_);

  emptyPage_ = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(emptyPage_), "mail-inbox-symbolic");
  gtk_widget_add_css_class(emptyPage_, "compact");
  listStack_ = gtk_stack_new();
  gtk_widget_set_vexpand(listStack_, TRUE);
  gtk_stack_add_named(GTK_STACK(listStack_), scroll, "list");
  gtk_stack_add_named(GTK_STACK(listStack_), emptyPage_, "empty");

  // Ctrl+F: the search over the folder shown, narrowing the list while typing.
  searchEntry_ = gtk_search_entry_new();
  g_object_set(searchEntry_, "placeholder-text", "Ordner durchsuchen", nullptr);
  gtk_accessible_update_property(GTK_ACCESSIBLE(searchEntry_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Suche", -1);
  gtk_widget_set_hexpand(searchEntry_, TRUE);
  searchBar_ = gtk_search_bar_new();
  gtk_search_bar_set_child(GTK_SEARCH_BAR(searchBar_), searchEntry_);
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(searchBar_), GTK_EDITABLE(searchEntry_));
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(searchBar_), TRUE);
  // Each search change rebuilds the list, filtered by the entry's text.
  g_signal_connect(searchEntry_, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer p) {
                     static_cast<MailPane*>(p)->rebuild();
                   }),
                   this);
  // Hiding the bar empties the entry. That emits search-changed and so rebuilds the list
  // unfiltered; a hidden bar never leaves the list narrowed.
  g_signal_connect(searchBar_, "notify::search-mode-enabled", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                     auto* self = static_cast<MailPane*>(p);
                     if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(self->searchBar_)))
                       gtk_editable_set_text(GTK_EDITABLE(self->searchEntry_), "");
                   }),
                   this);

  GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Minimum width of the list side; the paned below never shrinks it under this.
  gtk_widget_set_size_request(left, 260, -1);
  gtk_box_append(GTK_BOX(left), searchBar_);
  gtk_box_append(GTK_BOX(left), listStack_);

  // The reader's actions. The row wraps (a flow box) when the pane gets
  // narrow, so no button is ever cut off.
  replyBtn_ = actionButton("↩ Antworten", "Antworten (Strg+R)");
  forwardBtn_ = actionButton("↪ Weiterleiten", "Weiterleiten (Strg+Umschalt+F)");
  readBtn_ = actionButton("✉ Ungelesen", "Als ungelesen / gelesen markieren (Strg+U)");
  deleteBtn_ = actionButton("🗑 Löschen", "Löschen (Entf)");
  gtk_widget_add_css_class(deleteBtn_, "destructive-action");
  importBtn_ = actionButton("👤→📇", "Absender ins Adressbuch übernehmen");
  gtk_accessible_update_property(GTK_ACCESSIBLE(importBtn_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Absender ins Adressbuch übernehmen", -1);
  GtkWidget* actions = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(actions), GTK_SELECTION_NONE);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(actions), FALSE);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(actions), 8);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(actions), 6);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(actions), 4);
  gtk_widget_set_margin_start(actions, 8);
  gtk_widget_set_margin_end(actions, 8);
  gtk_widget_set_margin_top(actions, 6);
  gtk_widget_set_margin_bottom(actions, 2);
  // Pairs each action button with its handler. Every button starts insensitive, because nothing is
  // open until open() calls setActions(true).
  struct btn {
    GtkWidget* w;
    void (MailPane::*fn)();
  };
  for (auto [w, fn] : {btn{replyBtn_, &MailPane::reply}, btn{forwardBtn_, &MailPane::forward},
                       btn{readBtn_, &MailPane::toggleRead}, btn{deleteBtn_, &MailPane::deleteOpen},
                       btn{importBtn_, &MailPane::importSender}}) {
    gtk_widget_set_sensitive(w, FALSE);
    gtk_flow_box_append(GTK_FLOW_BOX(actions), w);
    // Buttons are not focus stops of their own inside the flow box children.
    gtk_widget_set_focusable(gtk_widget_get_parent(w), FALSE);
    // Every connection gets a fresh boundClick. It is freed when the handler is disconnected, so
    // no copy outlives its button.
    g_signal_connect_data(w, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                            auto* c = static_cast<boundClick*>(p);
                            (c->pane->*c->fn)();
                          }),
                          new boundClick{this, fn}, [](gpointer p, GClosure*) { delete static_cast<boundClick*>(p); },
                          GConnectFlags(0));
  }
  GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(right, 300, -1);
  gtk_box_append(GTK_BOX(right), actions);
  gtk_box_append(GTK_BOX(right), reader_->widget());

  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child(GTK_PANED(paned), left);
  gtk_paned_set_end_child(GTK_PANED(paned), right);
  // The list starts 360 px wide and neither grows nor shrinks with the window; extra width goes to
  // the reader side.
  gtk_paned_set_position(GTK_PANED(paned), 360);
  gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_shrink_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_resize_end_child(GTK_PANED(paned), TRUE);
  gtk_paned_set_shrink_end_child(GTK_PANED(paned), FALSE);
  root_ = paned;

  // Delete acts where the mails are, so it never eats a key pressed in an entry.
  for (GtkWidget* w : {listView_, right}) {
    // A local scope fires only while focus is inside that widget. The shortcut only triggers the
    // window's "delete" action, which setActions() enables or disables.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_LOCAL);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Delete, GdkModifierType(0)), gtk_named_action_new("win.delete")));
    gtk_widget_add_controller(w, keys);
  }

  // Finds the attachment by its hash in the mail open right now and copies it out under the lock,
  // so the save runs with mu released. If the mail is gone or no hash matches, nothing happens;
  // with two equal hashes the last match wins.
  reader_->onSave = [this](const std::string& sha) {
    std::optional<core::Attachment> att;
    {
      std::scoped_lock lock(host_.state().mu);
      auto it = host_.state().byID.find(openID_);
      if (it != host_.state().byID.end())
        for (const auto& a : it->second->Attachments)
          if (a.SHA256 == sha) att = a;
    }
    if (att) saveAttachment(host_, *att);
  };
  // keys_ is still empty here, so the empty page shows until the first rebuild().
  updateEmpty();
}

// The inbox as the state sees it, minus the mails whose delete still waits for its undo. The
// caller must hold state().mu.
MailList MailPane::visibleInbox() {
  auto& st = host_.state();
  MailList out;
  for (const auto& m : inboxVisible(st.mails, st.doc))
    if (!pendingDeletes_.contains(m->MsgID)) out.push_back(m);
  return out;
}

// Takes mu itself, because visibleInbox() needs it held.
std::size_t MailPane::unread() {
  auto& st = host_.state();
  std::scoped_lock lock(st.mu);
  std::size_t n = 0;
  for (const auto& m : visibleInbox())
    if (!isRead(st.doc, m->MsgID)) ++n;
  return n;
}

// The search index is only marked stale here; rebuild() rebuilds it lazily, and only once a query
// is typed.
void MailPane::modelChanged() {
  indexStale_ = true;
  rebuild();
}

void MailPane::shown() { updateStatus(); }

// Collects the keys of the folder under the lock, then filters them by the query outside it. If
// the keys did not change, only the visible rows are refreshed. Otherwise the model is replaced,
// keeping the selection on its key.
void MailPane::rebuild() {
  auto& st = host_.state();
  const std::string query = searchEntry_ ? gtk_editable_get_text(GTK_EDITABLE(searchEntry_)) : "";
  std::vector<std::string> keys;
  {
    std::scoped_lock lock(st.mu);
    // No query means no index work, however often the model changes.
    if (!query.empty()) {
      if (indexStale_) {
        index_.build(mode_, st.mails, st.doc);
        indexStale_ = false;
      }
    }
    // The inbox goes through visibleInbox() so that pending deletes stay hidden; the other folders
    // come from folderKeys().
    if (mode_ == "inbox") {
      for (const auto& m : visibleInbox()) keys.push_back(m->MsgID);
    } else {
      keys = folderKeys(mode_, st.mails, st.doc, "");
    }
  }
  // The filter keeps the folder's order. For example, keys [a, b, c] with hits {c, a} become [a,
  // c].
  if (!query.empty()) {
    const auto hits = index_.match(query);
    const std::set<std::string> hit(hits.begin(), hits.end());
    std::erase_if(keys, [&](const std::string& k) { return !hit.contains(k); });
  }
  // With equal keys the model is left alone, so scroll position and selection stay. The rebind
  // still picks up changed subjects or read states.
  if (keys == keys_) {
    rebindRows();
  } else {
    // The selection follows its key, never its position; moving it opens nothing.
    std::string selKey;
    // The key of the selected row is read from the old keys_, before keys_ is replaced.
    const guint pos = gtk_single_selection_get_selected(sel_);
    if (pos != GTK_INVALID_LIST_POSITION && pos < keys_.size()) selKey = keys_[pos];
    keys_ = std::move(keys);
    std::vector<const char*> strv;
    // gtk_string_list_splice takes a NULL-terminated array, hence the extra slot and the trailing
    // nullptr.
    strv.reserve(keys_.size() + 1);
    for (const auto& k : keys_) strv.push_back(k.c_str());
    strv.push_back(nullptr);
    opening_ = false;
    // Removes every old item and inserts all new ones in one splice.
    gtk_string_list_splice(model_, 0, g_list_model_get_n_items(G_LIST_MODEL(model_)), strv.data());
    guint want = GTK_INVALID_LIST_POSITION;
    // Finds the old selected key in the new list. For example, with b selected in [a, b, c] and a
    // new list [b, c], want becomes 0. With no match, want stays invalid and the selection is
    // cleared.
    for (std::size_t i = 0; i < keys_.size() && !selKey.empty(); ++i)
      if (keys_[i] == selKey) want = static_cast<guint>(i);
    gtk_single_selection_set_selected(sel_, want);
    opening_ = true;
  }
  // A mail that went (deleted on another device) leaves the reader.
  if (!openID_.empty() && std::find(keys_.begin(), keys_.end(), openID_) == keys_.end() && query.empty()) {
    openID_.clear();
    reader_->clear();
    setActions(false);
  }
  updateEmpty();
  updateStatus();
}

void MailPane::updateEmpty() {
  // Returns early if build() has not yet made the stack.
  if (!listStack_) return;
  const std::string query = gtk_editable_get_text(GTK_EDITABLE(searchEntry_));
  if (!keys_.empty()) {
    gtk_stack_set_visible_child_name(GTK_STACK(listStack_), "list");
    return;
  }
  auto* sp = ADW_STATUS_PAGE(emptyPage_);
  // A typed query takes precedence, so an empty search result is never reported as an empty
  // folder.
  if (!query.empty()) {
    adw_status_page_set_icon_name(sp, "edit-find-symbolic");
    adw_status_page_set_title(sp, "Nichts gefunden");
    adw_status_page_set_description(sp, "Kein Eintrag enthält alle Suchwörter.");
  } else if (mode_ == "sent") {
    adw_status_page_set_icon_name(sp, "mail-send-symbolic");
    adw_status_page_set_title(sp, "Nichts gesendet");
    adw_status_page_set_description(sp, "Gesendete Mails erscheinen hier.");
  } else if (mode_ == "drafts") {
    adw_status_page_set_icon_name(sp, "document-edit-symbolic");
    adw_status_page_set_title(sp, "Keine Entwürfe");
    adw_status_page_set_description(sp, "Gespeicherte Entwürfe erscheinen hier.");
  } else {
    adw_status_page_set_icon_name(sp, "mail-inbox-symbolic");
    adw_status_page_set_title(sp, "Posteingang leer");
    adw_status_page_set_description(sp, "Neue Mails erscheinen hier, sobald sie ankommen.");
  }
  gtk_stack_set_visible_child_name(GTK_STACK(listStack_), "empty");
}

void MailPane::updateStatus() {
  // keys_ is the list after the search filter, so the count follows the search. For example, three
  // inbox rows, one of them unread, give "<folder> · 3 Einträge · 1 ungelesen".
  std::string text = folderLabelFor(mode_, "") + " · " + plural(static_cast<std::int64_t>(keys_.size()), "Eintrag", "Einträge");
  if (mode_ == "inbox") {
    const auto n = unread();
    if (n > 0) text += " · " + std::to_string(n) + " ungelesen";
  }
  host_.setStatus(text);
}

// Creates the two labels once per list item and records them under the item. The empty key marks
// an item that is not yet bound, and rebindRows() skips it.
void MailPane::rowSetup(GtkListItem* item) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  gtk_widget_set_margin_top(box, 8);
  gtk_widget_set_margin_bottom(box, 8);
  GtkWidget* subj = newLabel("");
  gtk_label_set_xalign(GTK_LABEL(subj), 0);
  GtkWidget* meta = newLabel("", {"dim-label", "caption"});
  gtk_label_set_xalign(GTK_LABEL(meta), 0);
  gtk_box_append(GTK_BOX(box), subj);
  gtk_box_append(GTK_BOX(box), meta);
  gtk_list_item_set_child(item, box);
  gtk_list_item_set_activatable(item, TRUE);
  rows_[item] = rowWidgets{subj, meta, ""};
}

// Reads the key from the item's string object and gets the subject, second line and read state
// from rowText under the lock. Items unknown to rows_, or without an object, are left as they are.
void MailPane::rowBind(GtkListItem* item) {
  auto it = rows_.find(item);
  if (it == rows_.end()) return;
  auto* obj = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
  if (!obj) return;
  it->second.key = gtk_string_object_get_string(obj);
  RowText t;
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    t = rowText(it->second.key, st.doc, st.byID);
  }
  // Sent and draft rows have no read state: they stay in the plain style.
  const bool mail = mode_ == "inbox";
  gtk_label_set_text(GTK_LABEL(it->second.subj), t.first.c_str());
  // A row whose subject comes back as "(gelöscht)" gets an empty second line and is never
  // announced as unread.
  const bool gone = t.first == "(gelöscht)";
  gtk_label_set_text(GTK_LABEL(it->second.meta), gone ? "" : t.second.c_str());
  // Outside the inbox the read flag is passed as false, so those rows never get the dimmed look.
  setHeading(it->second.subj, mail ? t.read : false);
  // Screen readers announce the row, not its two labels: subject, then sender
  // and date (or what the folder shows in the second line), and "ungelesen".
  std::string spoken = gone || t.second.empty() ? t.first : t.first + ", " + t.second;
  if (mail && !t.read && !gone) spoken += ", ungelesen";
  GtkWidget* box = gtk_list_item_get_child(item);
  // The parent is the list's own row widget, which is what takes focus, so both carry the label.
  for (GtkWidget* w : {box, box ? gtk_widget_get_parent(box) : nullptr})
    if (w) gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, spoken.c_str(), -1);
}

// Items still unbound have an empty key and no string object to read. The bound ones are collected
// first, then rebound, each from its current item.
void MailPane::rebindRows() {
  std::vector<GtkListItem*> bound;
  for (auto& [item, rw] : rows_)
    if (!rw.key.empty()) bound.push_back(item);
  for (auto* item : bound) rowBind(item);
}

void MailPane::rowSelected() {
  const guint pos = gtk_single_selection_get_selected(sel_);
  if (pos == GTK_INVALID_LIST_POSITION || pos >= keys_.size()) return;
  // Selecting the inbox mail already open does nothing, so it is neither marked read again nor
  // re-rendered. A draft or sent row opens on every selection.
  if (mode_ == "inbox" && keys_[pos] == openID_) return;
  open(keys_[pos]);
}

void MailPane::activate(guint pos) {
  if (pos >= keys_.size()) return;
  // The selection moves silently, then open() is called once directly. The row opens even if it
  // was already selected.
  opening_ = false;
  gtk_single_selection_set_selected(sel_, pos);
  opening_ = true;
  open(keys_[pos]);
}

std::optional<guint> MailPane::findBySubject(const std::string& pfx) {
  // setFolder() runs before the lock is taken, since it rebuilds and rebuild() takes mu itself.
  // The scan covers keys_, so an active search limits what can be found.
  if (mode_ != "inbox") setFolder("inbox");
  auto& st = host_.state();
  std::scoped_lock lock(st.mu);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto it = st.byID.find(keys_[i]);
    if (it != st.byID.end() && it->second->Subject.starts_with(pfx)) return static_cast<guint>(i);
  }
  return std::nullopt;
}

// Empties the model with opening_ false, so the cleared selection opens nothing. keys_ is emptied
// too, so rebuild() compares the new folder's keys against an empty list. The index is marked
// stale because it is built for one folder.
void MailPane::setFolder(const std::string& mode) {
  mode_ = mode;
  openID_.clear();
  reader_->clear();
  setActions(false);
  indexStale_ = true;
  keys_.clear();
  opening_ = false;
  gtk_string_list_splice(model_, 0, g_list_model_get_n_items(G_LIST_MODEL(model_)), nullptr);
  opening_ = true;
  rebuild();
}

void MailPane::openByID(const std::string& msgID) {
  if (mode_ != "inbox") setFolder("inbox");
  // Closing the bar clears the query through the handler in build(), and that rebuilds the list
  // unfiltered, so the mail can be found among keys_. An id not in the list does nothing.
  if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(searchBar_)))
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(searchBar_), FALSE);
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == msgID) {
      activate(static_cast<guint>(i));
      return;
    }
}

void MailPane::open(const std::string& key) {
  auto& st = host_.state();
  host_.noteInteraction();
  // A draft row's key is "d:" plus the draft's id. Opening it starts the compose dialog seeded
  // with that draft and leaves the reader as it is.
  if (mode_ == "drafts") {
    std::optional<composeSeed> seed;
    {
      std::scoped_lock lock(st.mu);
      for (const auto& d : st.doc.LiveDrafts())
        if ("d:" + d.ID == key) seed = composeSeed{d.To, d.Subject, d.Body, d.ID, {}};
    }
    if (seed) host_.compose(seed);
    return;
  }
  // A sent row's key is "s:" plus its message id. It is shown as a page without blobs, and the
  // reader's actions stay off.
  if (mode_ == "sent") {
    std::optional<std::string> page;
    {
      std::scoped_lock lock(st.mu);
      for (const auto& s : st.doc.LiveSent())
        if ("s:" + s.MsgID == key) page = sentItemPage(s);
    }
    if (page) {
      reader_->show(*page);
      setActions(false);
    }
    return;
  }

  std::shared_ptr<const core::Mail> m;
  bool changed = false, marked = false;
  std::string html;
  std::map<std::string, std::string> shas;
  {
    std::scoped_lock lock(st.mu);
    auto it = st.byID.find(key);
    // An unknown key, or one already marked deleted, returns before the reader or openID_ change.
    if (it == st.byID.end() || st.doc.Deleted.contains(key)) return;
    m = it->second;
    // Only a change of mail clears the blob cache below; reopening the same mail keeps its blobs.
    changed = m->MsgID != openID_;
    openID_ = m->MsgID;
    // Maps each attachment's hash to a media type derived from its file name. The reader lets its
    // page load only these hashes.
    for (const auto& a : m->Attachments) shas[a.SHA256] = core::MimeByName(a.Name);
    // setRead reports whether the state changed. So reopening a mail that is already read pushes
    // nothing.
    marked = setRead(st.doc, m->MsgID, true);
    html = m->unreadable() ? unreadablePage(*m) : core::BuildReaderHTML(*m, senderName(*m, st.doc), true);
  }
  // setActions(true) also resets the read button to offer "Ungelesen", matching the mail just
  // marked read.
  setActions(true);
  // An entry that could not be decoded has no sender to answer or keep, only a
  // row to delete.
  if (m->unreadable()) {
    for (GtkWidget* b : {replyBtn_, forwardBtn_, importBtn_}) gtk_widget_set_sensitive(b, FALSE);
    if (GtkWindow* w = host_.window())
      for (const char* name : {"reply", "forward"})
        if (GAction* act = g_action_map_lookup_action(G_ACTION_MAP(w), name))
          g_simple_action_set_enabled(G_SIMPLE_ACTION(act), FALSE);
  }
  // The cache only ever holds blobs of the mail in the reader.
  if (changed) host_.clearBlobCache();
  reader_->show(html, m->MsgID, std::move(shas));
  if (marked) {
    base::logf("markRead msg=%s… (push scheduled)", prefix(m->MsgID, 12));
    host_.documentChanged();
  }
  base::logf("openMail seq=%d msg=%s… subj=%q attachments=%d", m->Seq, prefix(m->MsgID, 12), m->Subject,
             m->Attachments.size());
}

// Each open marks the mail read, so the read button's label returns to "✉ Ungelesen" every time
// the actions are switched. Only toggleRead() changes it.
void MailPane::setActions(bool on) {
  for (GtkWidget* b : {replyBtn_, forwardBtn_, readBtn_, deleteBtn_, importBtn_})
    if (b) gtk_widget_set_sensitive(b, on);
  gtk_button_set_label(GTK_BUTTON(readBtn_), "✉ Ungelesen");
  // Their keys (Ctrl+R, Ctrl+Shift+F, Ctrl+U, Delete) follow the buttons.
  if (GtkWindow* w = host_.window())
    for (const char* name : {"reply", "forward", "toggle-read", "delete"})
      if (GAction* act = g_action_map_lookup_action(G_ACTION_MAP(w), name))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(act), on);
}

// Returns nothing when no mail is open, when it has left the state, or when it is unreadable. A
// forward has no recipient and carries the attachments. A reply is addressed through
// replyRecipient and carries none. The empty id means a new draft.
std::optional<composeSeed> MailPane::quoteSeed(bool fwd) {
  auto& st = host_.state();
  std::scoped_lock lock(st.mu);
  auto it = st.byID.find(openID_);
  if (openID_.empty() || it == st.byID.end() || it->second->unreadable()) return std::nullopt;
  const core::Mail& m = *it->second;
  const std::string quote = quoteBody(m, senderName(m, st.doc));
  if (fwd) return composeSeed{"", forwardSubject(m.Subject), quote, "", m.Attachments};
  return composeSeed{replyRecipient(m, st.doc), replySubject(m.Subject), quote, "", {}};
}

void MailPane::reply() {
  if (auto seed = quoteSeed(false)) host_.compose(seed);
}

void MailPane::forward() {
  if (auto seed = quoteSeed(true)) {
    base::logf("forward msg=%s… attachments=%d", prefix(openID_, 12), seed->Forwarded.size());
    host_.compose(seed);
  }
}

void MailPane::toggleRead() {
  if (openID_.empty()) return;
  bool nowRead;
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    // The new state is the opposite of the stored one, and the button then offers the reverse
    // action. For example, an unread mail becomes read and the button shows "✉ Ungelesen". The
    // document is reported changed every time.
    nowRead = !isRead(st.doc, openID_);
    setRead(st.doc, openID_, nowRead);
  }
  gtk_button_set_label(GTK_BUTTON(readBtn_), nowRead ? "✉ Ungelesen" : "✉ Gelesen");
  base::logf("mark %s msg=%s…", nowRead ? "read" : "unread", prefix(openID_, 12));
  host_.documentChanged();
}

void MailPane::importSender() {
  std::optional<core::Contact> c;
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    auto it = st.byID.find(openID_);
    if (openID_.empty() || it == st.byID.end() || it->second->unreadable()) return;
    // Contacts of a sender are keyed by "pk:" plus the sender's public key. An existing contact is
    // reused unless its Gone field is set; otherwise a new one is started with that id and key.
    const std::string id = "pk:" + it->second->SenderPub;
    if (auto ct = st.doc.Contacts.find(id); ct != st.doc.Contacts.end() && ct->second.Gone == 0) {
      c = ct->second;
    } else {
      c = core::Contact{};
      c->ID = id;
      c->Pubkey = it->second->SenderPub;
    }
  }
  // The edit dialog is opened after the lock is released.
  host_.editContact(*c);
}

void MailPane::deleteOpen() {
  // Only inbox mails can be deleted; the other folders never set openID_.
  if (openID_.empty() || mode_ != "inbox") return;
  const std::string id = openID_;
  // The neighbour the selection moves to: the next row, else the one before.
  std::string next;
  // The neighbour is chosen before rebuild() drops the row. For example, deleting c in [a, b, c]
  // picks b, and deleting the only row picks nothing.
  auto it = std::find(keys_.begin(), keys_.end(), id);
  if (it != keys_.end()) {
    if (it + 1 != keys_.end()) next = *(it + 1);
    else if (it != keys_.begin()) next = *(it - 1);
  }
  // Every delete gets a new token. A callback of an earlier toast for the same id then finds a
  // different token and does nothing.
  const std::uint64_t token = ++deleteToken_;
  pendingDeletes_[id] = token;
  lastDeleted_ = id;
  openID_.clear();
  reader_->clear();
  host_.clearBlobCache();
  setActions(false);
  // rebuild() hides the mail because it is now in pendingDeletes_. The reader was cleared first,
  // so the list and the reader agree.
  rebuild();
  // The neighbour becomes the selection, but stays closed until a click or Enter.
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == next) {
      opening_ = false;
      gtk_single_selection_set_selected(sel_, static_cast<guint>(i));
      opening_ = true;
      // Focus goes to the list, so the keyboard carries on from the neighbour.
      gtk_widget_grab_focus(listView_);
    }
  host_.modelChanged();  // the unread count
  base::logf("delete pending msg=%s…", prefix(id, 12));
  host_.toastUndo(
      "Mail gelöscht", [this, id, token] { undo(id, token); }, [this, id, token] { finalDelete(id, token); });
}

void MailPane::undo(const std::string& id, std::uint64_t token) {
  // A token that does not match means the mail was deleted again since, or its delete is already
  // final; either way nothing happens. The row reappears but is not reopened.
  auto it = pendingDeletes_.find(id);
  if (it == pendingDeletes_.end() || it->second != token) return;
  pendingDeletes_.erase(it);
  base::logf("delete undone msg=%s…", prefix(id, 12));
  rebuild();
  host_.modelChanged();
}

void MailPane::undoDelete() {
  // Only the latest delete can be undone this way. If it is already final, older pending deletes
  // stay as they are.
  auto it = pendingDeletes_.find(lastDeleted_);
  if (it == pendingDeletes_.end()) return;
  // Copies: undo erases the entry these would refer to.
  const std::string id = it->first;
  const std::uint64_t token = it->second;
  undo(id, token);
}

void MailPane::finalDelete(const std::string& id, std::uint64_t token) {
  auto pending = pendingDeletes_.find(id);
  // The same token check as undo(). From here on the delete is final: the mail is marked deleted
  // in the document and dropped from the list and the id index.
  if (pending == pendingDeletes_.end() || pending->second != token) return;
  pendingDeletes_.erase(pending);
  {
    auto& st = host_.state();
    std::scoped_lock lock(st.mu);
    st.doc.MarkDeleted(id);
    auto it = std::find_if(st.mails.begin(), st.mails.end(), [&](const auto& m) { return m->MsgID == id; });
    if (it != st.mails.end()) st.mails.erase(it);
    st.byID.erase(id);
  }
  base::logf("deleted msg=%s…", prefix(id, 12));
  host_.documentChanged();
}

void MailPane::finish() {
  // Works on a copy, because finalDelete() erases entries from pendingDeletes_ while the loop
  // runs. Every waiting delete becomes final without its toast.
  const auto pending = pendingDeletes_;
  for (const auto& [id, token] : pending) finalDelete(id, token);
}

void MailPane::openSearch() {
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(searchBar_), TRUE);
  gtk_widget_grab_focus(searchEntry_);
}

void MailPane::search(const std::string& text) {
  openSearch();
  // Setting the text emits search-changed, which rebuilds the list with this query.
  gtk_editable_set_text(GTK_EDITABLE(searchEntry_), text.c_str());
}

}  // namespace app
