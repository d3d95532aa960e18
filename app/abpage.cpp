// The address book page: a list of contacts of its own, the selected contact's
// card, the contact form, writing to and deleting a contact.
#include "app/abpage.h"

#include <adwaita.h>

#include <algorithm>
#include <memory>

#include "app/app.h"
#include "app/compat/compat.h"
#include "app/dialogs.h"
#include "app/listlogic.h"
#include "app/pagelogic.h"
#include "base/format.h"
#include "base/log.h"

namespace app {

namespace {

std::optional<core::Contact> liveContact(const core::StateDoc& doc, const std::string& id) {
  auto it = doc.Contacts.find(id);
  if (it == doc.Contacts.end() || it->second.Gone != 0) return std::nullopt;
  // Returns a copy, so the caller can keep using the contact after it releases the state mutex;
  // every caller here takes that mutex around the call. An entry whose Gone is nonzero is treated
  // like a missing one, so deleted contacts never reach the list or the card.
  return it->second;
}

// Keys compare without case and blanks, as users paste them.
std::string normKey(std::string_view k) {
  // Drops every whitespace byte and lowercases the rest byte by byte, so " AB cd\n" becomes
  // "abcd"; bytes above 0x7f pass through unchanged.
  std::string out;
  for (char ch : k)
    if (!std::isspace(static_cast<unsigned char>(ch))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The unary + turns the captureless trampoline lambda into a plain function pointer for
// G_CALLBACK. The functor is copied to the heap and deleted by the destroy notify when the handler
// is disconnected, so captures such as this stay reachable for as long as the signal can fire.
template <class F>
void onClicked(GtkWidget* b, F fn) {
  g_signal_connect_data(
      b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<F*>(data))(); }), new F(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

// PANGO_WRAP_WORD_CHAR also breaks inside a word, so a long string without spaces wraps instead of
// widening the card; xalign 0 keeps wrapped lines flush left.
GtkWidget* wrapLabel(const char* text, std::initializer_list<const char*> classes = {}) {
  GtkWidget* l = gtk_label_new(text);
  for (const char* c : classes) gtk_widget_add_css_class(l, c);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  return l;
}

}  // namespace

// The list pane keeps its width when the window is resized and neither pane may shrink below its
// size request; 260 is the divider's initial position. Both builders run before modelChanged,
// which needs model_, sel_, the labels and both stacks to fill the list and pick the card.
ContactsPage::ContactsPage(PageHost& host) : host_(host) {
  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child(GTK_PANED(paned), buildList());
  gtk_paned_set_end_child(GTK_PANED(paned), buildCard());
  gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_shrink_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_shrink_end_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_position(GTK_PANED(paned), 260);
  root_ = paned;
  gtk_widget_set_name(root_, "contacts-page");
  gtk_accessible_update_property(GTK_ACCESSIBLE(root_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Adressbuch", -1);
  modelChanged();
}

GtkWidget* ContactsPage::buildList() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_size_request(box, 220, -1);

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_start(top, 10);
  gtk_widget_set_margin_end(top, 10);
  gtk_widget_set_margin_top(top, 8);
  GtkWidget* add = gtk_button_new_with_label("＋ Neue Person");
  gtk_widget_add_css_class(add, "suggested-action");
  onClicked(add, [this] { showForm(std::nullopt); });
  countLabel_ = gtk_label_new("");
  gtk_widget_add_css_class(countLabel_, "dim-label");
  gtk_widget_set_hexpand(countLabel_, TRUE);
  gtk_label_set_xalign(GTK_LABEL(countLabel_), 1);
  gtk_box_append(GTK_BOX(top), add);
  gtk_box_append(GTK_BOX(top), countLabel_);
  gtk_box_append(GTK_BOX(box), top);

  // The model holds contact ids only; bindRow looks each contact up when a row is bound, so a row
  // never shows a stale copy of a contact.
  model_ = gtk_string_list_new(nullptr);
  sel_ = gtk_single_selection_new(G_LIST_MODEL(model_));
  // Without autoselect no contact is picked until the user chooses one, and can_unselect lets
  // modelChanged pass an invalid position when the current contact is no longer in the list.
  gtk_single_selection_set_autoselect(sel_, FALSE);
  gtk_single_selection_set_can_unselect(sel_, TRUE);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  // Each row is a box holding a name label followed by a subtitle label; bindRow finds them by
  // this order (first child, then its next sibling), so the two must stay in this order.
  g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer) {
                     GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
                     gtk_widget_set_margin_start(row, 10);
                     gtk_widget_set_margin_end(row, 10);
                     gtk_widget_set_margin_top(row, 6);
                     gtk_widget_set_margin_bottom(row, 6);
                     GtkWidget* name = gtk_label_new("");
                     gtk_label_set_xalign(GTK_LABEL(name), 0);
                     gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
                     GtkWidget* sub = gtk_label_new("");
                     gtk_label_set_xalign(GTK_LABEL(sub), 0);
                     gtk_label_set_ellipsize(GTK_LABEL(sub), PANGO_ELLIPSIZE_END);
                     gtk_widget_add_css_class(sub, "dim-label");
                     gtk_widget_add_css_class(sub, "caption");
                     gtk_box_append(GTK_BOX(row), name);
                     gtk_box_append(GTK_BOX(row), sub);
                     gtk_list_item_set_child(item, row);
                   }),
                   nullptr);
  // The page pointer is passed as user data, so bind can reach the state through bindRow.
  g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer self) {
                     static_cast<ContactsPage*>(self)->bindRow(item);
                   }),
                   this);
  // No single-click activation: the pointer passing over a row selects nothing.
  GtkWidget* list = gtk_list_view_new(GTK_SELECTION_MODEL(g_object_ref(sel_)), factory);
  gtk_widget_set_name(list, "contacts-list");
  gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL, "Kontakte", -1);
  // Selection changes go through selectionChanged, which ignores the ones that modelChanged and
  // showContact cause themselves while rebuilding_ is set.
  g_signal_connect(sel_, "selection-changed", G_CALLBACK(+[](GtkSelectionModel*, guint, guint, gpointer self) {
                     static_cast<ContactsPage*>(self)->selectionChanged();
                   }),
                   this);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), list);

  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "x-office-address-book-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "Keine Kontakte");
  adw_status_page_set_description(ADW_STATUS_PAGE(empty), "Mit „＋ Neue Person“ legst du den ersten an.");
  gtk_widget_add_css_class(empty, "compact");

  // modelChanged switches this stack between the scrolled list and the placeholder for an empty
  // address book.
  listStack_ = gtk_stack_new();
  gtk_widget_set_vexpand(listStack_, TRUE);
  gtk_stack_add_named(GTK_STACK(listStack_), scroll, "list");
  gtk_stack_add_named(GTK_STACK(listStack_), empty, "empty");
  gtk_box_append(GTK_BOX(box), listStack_);
  return box;
}

GtkWidget* ContactsPage::buildCard() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_margin_top(box, 14);
  gtk_widget_set_margin_bottom(box, 14);

  cardTitle_ = wrapLabel("", {"title-1"});
  gtk_box_append(GTK_BOX(box), cardTitle_);

  // The actions wrap onto a second line where the page is narrow.
  GtkWidget* actions = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(actions), GTK_SELECTION_NONE);
  // At most six buttons share a line, and all three fit on one line when the page is wide enough.
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(actions), 6);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(actions), 8);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(actions), 8);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(actions), FALSE);
  mailBtn_ = gtk_button_new_with_label("✉️ Mail schreiben");
  gtk_widget_add_css_class(mailBtn_, "suggested-action");
  editBtn_ = gtk_button_new_with_label("✏️ Bearbeiten");
  delBtn_ = gtk_button_new_with_label("🗑 Löschen");
  gtk_widget_add_css_class(delBtn_, "destructive-action");
  onClicked(mailBtn_, [this] { writeMail(); });
  onClicked(editBtn_, [this] { edit(); });
  onClicked(delBtn_, [this] { remove(); });
  for (GtkWidget* b : {mailBtn_, editBtn_, delBtn_}) {
    gtk_widget_set_halign(b, GTK_ALIGN_START);
    gtk_flow_box_append(GTK_FLOW_BOX(actions), b);
  }
  gtk_box_append(GTK_BOX(box), actions);

  GtkWidget* detail = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_margin_top(detail, 8);
  // One hidden row is made for each form field, so showCard always has enough rows even when every
  // field of a contact is filled.
  for (std::size_t i = 0; i < abFields().size(); ++i) {
    // Label above value: long values (keys, addresses) use the whole width.
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* key = wrapLabel("", {"dim-label", "caption"});
    GtkWidget* value = wrapLabel("");
    gtk_label_set_selectable(GTK_LABEL(value), TRUE);
    gtk_box_append(GTK_BOX(row), key);
    gtk_box_append(GTK_BOX(row), value);
    gtk_widget_set_visible(row, FALSE);
    gtk_box_append(GTK_BOX(detail), row);
    detail_.push_back({row, key, value});
  }
  gtk_box_append(GTK_BOX(box), detail);

  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), box);
  gtk_widget_set_size_request(scroll, 300, -1);

  GtkWidget* none = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(none), "avatar-default-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(none), "Kein Kontakt gewählt");
  adw_status_page_set_description(ADW_STATUS_PAGE(none), "Wähle links einen Kontakt, um seine Karte zu sehen.");

  cardStack_ = gtk_stack_new();
  gtk_widget_set_hexpand(cardStack_, TRUE);
  gtk_stack_add_named(GTK_STACK(cardStack_), scroll, "card");
  gtk_stack_add_named(GTK_STACK(cardStack_), none, "none");
  // The card starts on the placeholder; showCard switches to "card" once a live contact is shown.
  gtk_stack_set_visible_child_name(GTK_STACK(cardStack_), "none");
  return cardStack_;
}

void ContactsPage::bindRow(GtkListItem* item) {
  GtkWidget* row = gtk_list_item_get_child(item);
  auto* obj = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
  if (!row || !obj) return;
  // A row's item is the contact id; the contact is read under the state mutex and used only after
  // it is released.
  const std::string id = gtk_string_object_get_string(obj);
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(host_.state().mu);
    c = liveContact(host_.state().doc, id);
  }
  GtkWidget* name = gtk_widget_get_first_child(row);
  GtkWidget* sub = gtk_widget_get_next_sibling(name);
  // An id whose contact was deleted since the model was filled still gets a row, titled
  // "(gelöscht)" with no subtitle.
  std::string title = c ? core::ContactDisplay(*c) : "(gelöscht)";
  std::string detail;
  // The subtitle is the first non-empty of Email, Lnaddr and Org; with none of them set it is
  // empty and the label is hidden.
  if (c) detail = !c->Email.empty() ? c->Email : !c->Lnaddr.empty() ? c->Lnaddr : c->Org;
  gtk_label_set_text(GTK_LABEL(name), title.c_str());
  gtk_label_set_text(GTK_LABEL(sub), detail.c_str());
  gtk_widget_set_visible(sub, !detail.empty());
  // Screen readers announce the row, not its two labels.
  const std::string spoken = detail.empty() ? title : title + ", " + detail;
  // Both the row box and its parent, the list's row widget, get the combined label; the null check
  // covers a row that has no parent yet.
  for (GtkWidget* w : {row, gtk_widget_get_parent(row)})
    if (w) gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, spoken.c_str(), -1);
}

void ContactsPage::modelChanged() {
  std::vector<core::Contact> live;
  {
    std::scoped_lock lock(host_.state().mu);
    // LiveContacts is copied under the lock; sorting and building the id list happen after it is
    // released.
    live = host_.state().doc.LiveContacts();
  }
  core::sortContactsByName(live);
  std::vector<std::string> ids;
  for (const auto& c : live) ids.push_back(c.ID);

  // A different id list, by content or by order, replaces the whole model; equal ids only force a
  // rebind, which keeps the scroll position and the row widgets.
  if (ids != ids_) {
    std::vector<const char*> strv;
    for (const auto& id : ids) strv.push_back(id.c_str());
    // gtk_string_list_splice expects a NULL-terminated array of strings.
    strv.push_back(nullptr);
    // Splicing and reselecting emit selection-changed; the flag makes selectionChanged ignore
    // those emissions so they do not replace curID_.
    rebuilding_ = true;
    gtk_string_list_splice(model_, 0, g_list_model_get_n_items(G_LIST_MODEL(model_)), strv.data());
    ids_ = std::move(ids);
    // The selection follows the contact, not the position it had.
    guint pos = GTK_INVALID_LIST_POSITION;
    // When curID_ is empty or no longer listed, pos stays invalid and the selection is cleared,
    // which can_unselect permits.
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == curID_) pos = static_cast<guint>(i);
    gtk_single_selection_set_selected(sel_, pos);
    rebuilding_ = false;
  } else {
    // Same ids, maybe new contents: rebind the visible rows.
    rebuilding_ = true;
    guint n = g_list_model_get_n_items(G_LIST_MODEL(model_));
    // Reporting every item as removed and re-added with the same count makes the list view bind
    // each visible row again, so edited names and addresses appear without replacing the model.
    g_list_model_items_changed(G_LIST_MODEL(model_), 0, n, n);
    guint pos = GTK_INVALID_LIST_POSITION;
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == curID_) pos = static_cast<guint>(i);
    gtk_single_selection_set_selected(sel_, pos);
    rebuilding_ = false;
  }
  // The count shown in the top bar is the number of listed contacts, in singular or plural form.
  gtk_label_set_text(GTK_LABEL(countLabel_), plural(static_cast<std::int64_t>(ids_.size()), "Kontakt", "Kontakte").c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(listStack_), ids_.empty() ? "empty" : "list");
  std::optional<core::Contact> c;
  // A contact deleted elsewhere gives nullopt here, and showCard then clears curID_ and shows the
  // placeholder.
  if (!curID_.empty()) {
    std::scoped_lock lock(host_.state().mu);
    c = liveContact(host_.state().doc, curID_);
  }
  showCard(c);
}

void ContactsPage::selectionChanged() {
  // During a rebuild the selection moves to match curID_, so the card must not follow it.
  if (rebuilding_) return;
  guint pos = gtk_single_selection_get_selected(sel_);
  // An unselected list or a position beyond ids_ leaves the card showing whatever it showed
  // before.
  if (pos == GTK_INVALID_LIST_POSITION || pos >= ids_.size()) return;
  showContact(ids_[pos]);
}

void ContactsPage::showContact(const std::string& id) {
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(host_.state().mu);
    c = liveContact(host_.state().doc, id);
  }
  // An id with no live contact changes neither the selection nor the card.
  if (!c) return;
  curID_ = id;
  // The row is reselected only when it is not selected already; rebuilding_ keeps the resulting
  // selection-changed from calling back into showContact. An id that is not in ids_ yet leaves the
  // selection as it is.
  for (std::size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id && gtk_single_selection_get_selected(sel_) != i) {
      rebuilding_ = true;
      gtk_single_selection_set_selected(sel_, static_cast<guint>(i));
      rebuilding_ = false;
    }
  showCard(c);
}

void ContactsPage::showCard(const std::optional<core::Contact>& c) {
  // With no contact, curID_ is cleared as well, so the card actions and later model changes no
  // longer refer to it.
  if (!c) {
    curID_.clear();
    gtk_stack_set_visible_child_name(GTK_STACK(cardStack_), "none");
    return;
  }
  gtk_label_set_text(GTK_LABEL(cardTitle_), ("📇 " + core::ContactDisplay(*c)).c_str());
  // All rows are hidden first, then non-empty fields fill the rows from the top in the order of
  // abFields, leaving no gaps: with three fields where the second is empty, rows 0 and 1 show the
  // first and the third.
  for (auto& r : detail_) gtk_widget_set_visible(r.row, FALSE);
  std::size_t next = 0;
  for (const auto& f : abFields()) {
    const std::string& v = (*c).*f.member;
    if (v.empty() || next >= detail_.size()) continue;
    auto& r = detail_[next++];
    gtk_label_set_text(GTK_LABEL(r.key), f.label);
    gtk_label_set_text(GTK_LABEL(r.value), v.c_str());
    gtk_widget_set_visible(r.row, TRUE);
  }
  // Mail needs at least one address; writeMail prefers Lnaddr over Email.
  gtk_widget_set_sensitive(mailBtn_, !c->Lnaddr.empty() || !c->Email.empty());
  gtk_stack_set_visible_child_name(GTK_STACK(cardStack_), "card");
}

std::optional<core::Contact> ContactsPage::current() {
  // Re-reads the contact under the lock, so each card action acts on the current state and gets
  // nullopt for a contact deleted in the meantime.
  if (curID_.empty()) return std::nullopt;
  std::scoped_lock lock(host_.state().mu);
  return liveContact(host_.state().doc, curID_);
}

void ContactsPage::showForm(std::optional<core::Contact> contact) {
  // Fits a 800×600 screen; the fields scroll inside.
  formDialog* fd = newFormDialog("Kontakt", 620, 540);
  // The entries are shared with the OK handler, which reads them by index in the same abFields
  // order they were created in here.
  auto entries = std::make_shared<std::vector<GtkWidget*>>();
  // A new contact starts from an empty Contact with an empty ID; Contact members that are not form
  // fields keep their values from base when saved.
  const core::Contact base = contact.value_or(core::Contact{});
  for (const auto& f : abFields()) entries->push_back(fd->formRow(f.label, base.*f.member));
  fd->onOk = [this, fd, entries, base] {
    core::Contact c = base;
    // The id is assigned only at OK time, so a cancelled form for a new contact creates nothing;
    // an edited contact keeps its id and SaveContact overwrites it.
    if (c.ID.empty()) c.ID = randID(8);
    bool any = false;
    const auto& fields = abFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Each field is trimmed of surrounding spaces before it is stored and before it counts
      // toward the check for at least one filled field.
      std::string v(base::trimSpace(gtk_editable_get_text(GTK_EDITABLE((*entries)[i]))));
      any = any || !v.empty();
      c.*fields[i].member = std::move(v);
    }
    // A form with every field blank is not saved; the message appears in the form and the dialog
    // stays open.
    if (!any) {
      gtk_label_set_text(GTK_LABEL(fd->status), "Mindestens ein Feld ausfüllen (Name, E-Mail, …)");
      return;
    }
    {
      std::scoped_lock lock(host_.state().mu);
      host_.state().doc.SaveContact(c);
    }
    // curID_ is set before documentChanged, so the next modelChanged selects the saved contact and
    // shows its card.
    curID_ = c.ID;
    base::logf("kontakt gespeichert id=%s", c.ID);
    compat::dialogClose(fd->dialog);
    host_.documentChanged();
  };
  fd->present(host_.window());
}

void ContactsPage::editSender(const std::string& senderPub) {
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(host_.state().mu);
    const auto& doc = host_.state().doc;
    // Tries three lookups in order: the contact whose id is "pk:" followed by the key, then any
    // live contact whose Pubkey matches after normKey, then a new contact with that id and key.
    // The lock is released before showForm opens the dialog.
    c = liveContact(doc, "pk:" + senderPub);
    if (!c) {
      const std::string want = normKey(senderPub);
      for (const auto& k : doc.LiveContacts())
        if (!k.Pubkey.empty() && normKey(k.Pubkey) == want) {
          c = k;
          break;
        }
    }
    if (!c) {
      c = core::Contact{};
      c->ID = "pk:" + senderPub;
      c->Pubkey = senderPub;
    }
  }
  showForm(c);
}

void ContactsPage::writeMail() {
  auto c = current();
  if (!c) return;
  // The recipient is Lnaddr when set, else Email; the other seed fields stay empty.
  host_.compose(composeSeed{c->Lnaddr.empty() ? c->Email : c->Lnaddr, "", "", "", {}});
}

void ContactsPage::edit() {
  if (auto c = current()) showForm(c);
}

void ContactsPage::remove() {
  auto c = current();
  if (!c) return;
  // The id is copied so that the confirmation callback needs only the id, not the contact it was
  // read from.
  const std::string id = c->ID;
  compat::alertChoose(host_.window(), "🗑 Kontakt „" + core::ContactDisplay(*c) + "“ löschen?", {"Abbrechen", "Okay"}, 1,
                      0, [this, id](int idx) {
                        // Only the second choice, "Okay", deletes; any other answer does nothing.
                        if (idx != 1) return;
                        {
                          std::scoped_lock lock(host_.state().mu);
                          host_.state().doc.DelContact(id);
                        }
                        // curID_ is cleared before documentChanged, so the refreshed page shows
                        // the placeholder instead of the deleted contact.
                        if (curID_ == id) curID_.clear();
                        host_.documentChanged();
                        host_.toast("Kontakt gelöscht");
                      });
}

// ---- the App's entry points into the page ----


}  // namespace app
