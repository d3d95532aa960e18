// The middle column: one list whose rows depend on the folder, and the reader's
// reply and delete actions.
#include "app/app.h"
#include "app/listlogic.h"
#include "base/log.h"
#include "core/sanitize.h"

namespace app {

namespace {

void setHeading(GtkWidget* l, bool read) {
  if (read) {
    gtk_widget_remove_css_class(l, "heading");
    gtk_widget_add_css_class(l, "dim-label");
  } else {
    gtk_widget_remove_css_class(l, "dim-label");
    gtk_widget_add_css_class(l, "heading");
  }
}

}  // namespace

MailList App::inboxShown() { return inboxVisible(st.mails, st.doc); }

void App::switchFolder(const std::string& mode) {
  {
    std::scoped_lock lock(mu);
    folderMode = mode;
    currentMsgID.clear();
    currentShas = {};
  }
  setReaderActions(false);
  if (stack) {
    if (mode == "ab") {
      gtk_stack_set_visible_child_name(stack, "ab");
    } else if (mode == "drv") {
      gtk_stack_set_visible_child_name(stack, "drv");
      refreshDriveQuota();
    } else {
      gtk_stack_set_visible_child_name(stack, "mail");
    }
  }
  refreshFolderList();
}

std::string App::folderLabel() {
  std::scoped_lock lock(mu);
  return folderLabelFor(folderMode, folderMode == "drv" ? driveCrumbNameOf(st.doc, driveParent) : "");
}

void App::refreshFolderList() {
  std::vector<std::string> keys;
  {
    std::scoped_lock lock(mu);
    // The drive page lists its folder itself.
    if (folderMode != "drv") keys = folderKeys(folderMode, st.mails, st.doc, driveParent);
  }
  if (listModel) {
    std::vector<const char*> strv;
    strv.reserve(keys.size() + 1);
    for (const auto& k : keys) strv.push_back(k.c_str());
    strv.push_back(nullptr);
    gtk_string_list_splice(listModel, 0, g_list_model_get_n_items(G_LIST_MODEL(listModel)), strv.data());
  }
  setStatus(base::format("%s · %d Einträge", folderLabel(), keys.size()));
}

void App::rowSetup(GtkListItem* item) {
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
  rows[item] = rowWidgets{subj, meta, ""};
}

void App::rowTeardown(GtkListItem* item) {
  // The toolkit disposes the item after this; refreshRows must never see it.
  rows.erase(item);
}

void App::rowBind(GtkListItem* item) {
  auto it = rows.find(item);
  if (it == rows.end()) return;
  auto* obj = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
  if (!obj) return;
  it->second.msgID = gtk_string_object_get_string(obj);
  RowText t;
  {
    std::scoped_lock lock(mu);
    t = rowText(it->second.msgID, st.doc, st.byID);
  }
  gtk_label_set_text(GTK_LABEL(it->second.subj), t.first.c_str());
  const bool gone = t.first == "(gelöscht)";
  gtk_label_set_text(GTK_LABEL(it->second.meta), gone ? "" : t.second.c_str());
  setHeading(it->second.subj, t.read);
  // Screen readers announce the row, not its two labels: subject, then sender
  // and date (or what the folder shows in the second line).
  const std::string spoken = gone || t.second.empty() ? t.first : t.first + ", " + t.second;
  GtkWidget* box = gtk_list_item_get_child(item);
  for (GtkWidget* w : {box, box ? gtk_widget_get_parent(box) : nullptr})
    if (w) gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, spoken.c_str(), -1);
}

void App::refreshRows() {
  std::vector<GtkListItem*> bound;
  for (auto& [item, rw] : rows)
    if (!rw.msgID.empty()) bound.push_back(item);
  for (auto* item : bound) rowBind(item);
}

void App::rowSelected() {
  if (!sel) return;
  const guint pos = gtk_single_selection_get_selected(sel);
  if (pos == GTK_INVALID_LIST_POSITION) return;
  std::string mode;
  {
    std::scoped_lock lock(mu);
    mode = folderMode;
  }
  if (mode == "ab") {
    std::string key;
    {
      std::scoped_lock lock(mu);
      auto live = st.doc.LiveContacts();
      if (pos < live.size()) key = "c:" + live[pos].ID;
    }
    if (!key.empty()) showContactDetail(key);
    return;
  }
  if (mode == "drv") {
    std::string key;
    {
      std::scoped_lock lock(mu);
      auto entries = driveEntriesOf(st.doc, driveParent);
      if (pos < entries.size()) key = "f:" + entries[pos].ID;
    }
    if (!key.empty()) openDrive(key);
    return;
  }
  {
    std::scoped_lock lock(mu);
    if (mode == "inbox") {
      auto shown = inboxShown();
      if (pos < shown.size() && shown[pos]->MsgID == currentMsgID) return;
    }
    lastInteraction = std::chrono::steady_clock::now();
  }
  openMail(pos);
}

void App::openMail(guint pos) {
  std::string mode;
  {
    std::scoped_lock lock(mu);
    lastInteraction = std::chrono::steady_clock::now();
    mode = folderMode;
  }
  if (mode != "inbox" && mode != "sent" && mode != "drafts") return;
  if (stack) gtk_stack_set_visible_child_name(stack, "mail");

  if (mode == "drafts") {
    std::optional<composeSeed> seed;
    {
      std::scoped_lock lock(mu);
      auto drafts = st.doc.LiveDrafts();
      if (pos < drafts.size()) seed = composeSeed{drafts[pos].To, drafts[pos].Subject, drafts[pos].Body, drafts[pos].ID, {}};
    }
    if (seed && win) showComposeDialog(win, this, seed);
    return;
  }
  if (mode == "sent") {
    std::optional<std::string> page;
    {
      std::scoped_lock lock(mu);
      auto sent = st.doc.LiveSent();
      if (pos < sent.size()) page = sentItemPage(sent[pos]);
    }
    if (page) {
      loadReaderHTML(*page);
      setReaderActions(false);
    }
    return;
  }

  std::shared_ptr<const core::Mail> m;
  bool changed = false, wasRead = false;
  std::string html;
  {
    std::scoped_lock lock(mu);
    auto shown = inboxShown();
    if (pos >= shown.size()) return;
    m = shown[pos];
    changed = m->MsgID != currentMsgID;
    currentMsgID = m->MsgID;
    currentShas = {};
    for (const auto& a : m->Attachments) currentShas[a.SHA256] = core::MimeByName(a.Name);
    wasRead = st.doc.Read.contains(m->MsgID);
    st.doc.MarkRead(m->MsgID);
    html = m->unreadable() ? unreadablePage(*m) : core::BuildReaderHTML(*m);
  }
  setReaderActions(true);
  // An entry that could not be decoded has no sender to answer or keep, only a
  // row to delete.
  if (m->unreadable())
    for (GtkWidget* b : {replyBtn, abImportBtn})
      if (b) gtk_widget_set_sensitive(b, FALSE);
  if (m->unreadable() && win)
    if (GAction* act = g_action_map_lookup_action(G_ACTION_MAP(win), "reply"))
      g_simple_action_set_enabled(G_SIMPLE_ACTION(act), FALSE);
  if (!wasRead) {
    base::logf("markRead msg=%s… (push scheduled)", prefix(m->MsgID, 12));
    refreshRows();
    schedulePush();
  }
  // The cache only ever holds blobs of the mail in the reader.
  if (changed) cache->Clear();
  loadReaderHTML(html);
  base::logf("openMail seq=%d msg=%s… subj=%q attachments=%d", m->Seq, prefix(m->MsgID, 12), m->Subject,
             m->Attachments.size());
}

void App::setReaderActions(bool on) {
  for (GtkWidget* b : {replyBtn, deleteBtn, abImportBtn})
    if (b) gtk_widget_set_sensitive(b, on);
  // Their keys (Ctrl+R, Delete) follow the buttons.
  if (win)
    for (const char* name : {"reply", "delete"})
      if (GAction* act = g_action_map_lookup_action(G_ACTION_MAP(win), name))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(act), on);
}

void App::handleReply() {
  std::optional<composeSeed> seed;
  {
    std::scoped_lock lock(mu);
    auto it = st.byID.find(currentMsgID);
    if (!currentMsgID.empty() && it != st.byID.end() && !it->second->unreadable())
      seed = composeSeed{replyRecipient(*it->second, st.doc), replySubject(it->second->Subject), "", "", {}};
  }
  if (!seed || !win) return;
  showComposeDialog(win, this, seed);
}

void App::handleDelete() {
  std::string id;
  {
    std::scoped_lock lock(mu);
    if (currentMsgID.empty()) return;
    id = currentMsgID;
    st.doc.MarkDeleted(id);
    auto it = std::find_if(st.mails.begin(), st.mails.end(), [&](const auto& m) { return m->MsgID == id; });
    if (it != st.mails.end()) st.mails.erase(it);
    st.byID.erase(id);
    currentMsgID.clear();
    currentShas = {};
  }
  schedulePush();
  setReaderActions(false);
  refreshFolderList();
  loadReaderHTML("<html><body></body></html>");
  toast("Gelöscht — wird mit dem Server synchronisiert");
  base::logf("deleted msg=%s…", prefix(id, 12));
}

std::pair<guint, bool> App::findMailPos(const std::string& pfx) {
  std::scoped_lock lock(mu);
  auto shown = inboxShown();
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i]->Subject.compare(0, pfx.size(), pfx) == 0 && shown[i]->Subject.size() >= pfx.size())
      return {static_cast<guint>(i), true};
  return {0, false};
}

}  // namespace app
