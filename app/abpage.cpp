// The address book page: a contact's card, the contact form, taking a mail's
// sender over, writing to and deleting a contact.
#include "app/app.h"
#include "app/dialogs.h"
#include "app/pagelogic.h"
#include "base/format.h"
#include "base/log.h"

namespace app {

namespace {

GtkWidget* button(const char* label, const char* cls, void (*onClick)(GtkButton*, gpointer), App* a) {
  GtkWidget* b = gtk_button_new_with_label(label);
  if (cls) gtk_widget_add_css_class(b, cls);
  g_signal_connect(b, "clicked", G_CALLBACK(onClick), a);
  return b;
}

std::optional<core::Contact> liveContact(const core::StateDoc& doc, const std::string& id) {
  auto it = doc.Contacts.find(id);
  if (it == doc.Contacts.end() || it->second.Gone != 0) return std::nullopt;
  return it->second;
}

}  // namespace

GtkWidget* App::buildAbPage() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 20);
  gtk_widget_set_margin_end(box, 20);
  gtk_widget_set_margin_top(box, 14);

  GtkWidget* title = newLabel("📇 Kontakt", {"title-1"});
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_box_append(GTK_BOX(box), title);

  GtkWidget* detail = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  abDetail.clear();
  for (std::size_t i = 0; i < abFields().size(); ++i) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* key = newLabel("", {"dim-label", "caption"});
    gtk_widget_set_size_request(key, 150, -1);
    gtk_label_set_xalign(GTK_LABEL(key), 0);
    GtkWidget* value = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(value), 0);
    gtk_box_append(GTK_BOX(row), key);
    gtk_box_append(GTK_BOX(row), value);
    gtk_widget_set_visible(row, FALSE);
    gtk_box_append(GTK_BOX(detail), row);
    abDetail.push_back({row, key, value});
  }
  gtk_box_append(GTK_BOX(box), detail);

  GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(actions, 10);
  gtk_box_append(GTK_BOX(actions), button("＋ Neue Person", "suggested-action", +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
                   if (ui && ui->win) ui->showContactForm(ui->win, std::nullopt);
                 }, this));
  abMailBtn = button("✉️ Mail schreiben", "suggested-action", +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->abWriteMail();
  }, this);
  abEditBtn = button("✏️ Bearbeiten", nullptr, +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->abEdit();
  }, this);
  abDelBtn = button("🗑 Löschen", "destructive-action", +[](GtkButton*, gpointer p) {
    auto* ui = static_cast<App*>(p);
    if (ui && ui->win) ui->abDelete();
  }, this);
  for (GtkWidget* b : {abMailBtn, abEditBtn, abDelBtn}) {
    gtk_widget_set_sensitive(b, FALSE);
    gtk_box_append(GTK_BOX(actions), b);
  }
  gtk_box_append(GTK_BOX(box), actions);

  // Long values (keys, addresses) wrap instead of widening the page.
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), box);
  return scroll;
}

void App::showContactDetail(const std::string& key) {
  if (!win) return;
  gtk_stack_set_visible_child_name(stack, "ab");
  if (key.size() < 2) return;
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(mu);
    c = liveContact(st.doc, key.substr(2));
  }
  if (!c) return;
  for (auto& r : abDetail) gtk_widget_set_visible(r.row, FALSE);
  std::size_t next = 0;
  for (const auto& f : abFields()) {
    const std::string& v = (*c).*f.member;
    if (v.empty() || next >= abDetail.size()) continue;
    auto& r = abDetail[next++];
    gtk_label_set_text(GTK_LABEL(r.key), f.label);
    gtk_label_set_text(GTK_LABEL(r.value), v.c_str());
    gtk_label_set_wrap(GTK_LABEL(r.value), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(r.value), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(r.value), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(r.value), PANGO_ELLIPSIZE_NONE);
    gtk_label_set_xalign(GTK_LABEL(r.value), 0);
    gtk_widget_set_visible(r.row, TRUE);
  }
  curContactID = c->ID;
  gtk_widget_set_sensitive(abMailBtn, !c->Lnaddr.empty() || !c->Email.empty());
  gtk_widget_set_sensitive(abEditBtn, TRUE);
  gtk_widget_set_sensitive(abDelBtn, TRUE);
}

void App::showContactForm(GtkWindow* parent, std::optional<core::Contact> contact) {
  formDialog* fd = newFormDialog("Kontakt", 620, 640);
  auto entries = std::make_shared<std::vector<GtkWidget*>>();
  const core::Contact base = contact.value_or(core::Contact{});
  for (const auto& f : abFields()) entries->push_back(fd->formRow(f.label, base.*f.member));
  fd->onOk = [this, fd, entries, base] {
    core::Contact c = base;
    if (c.ID.empty()) c.ID = randID(8);
    bool any = false;
    const auto& fields = abFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string v(base::trimSpace(gtk_editable_get_text(GTK_EDITABLE((*entries)[i]))));
      any = any || !v.empty();
      c.*fields[i].member = std::move(v);
    }
    if (!any) {
      gtk_label_set_text(GTK_LABEL(fd->status), "Mindestens ein Feld ausfüllen (Name, E-Mail, …)");
      return;
    }
    {
      std::scoped_lock lock(mu);
      st.doc.SaveContact(c);
    }
    schedulePush();
    refreshFolderList();
    base::logf("kontakt gespeichert id=%s", c.ID);
    compat::dialogClose(fd->dialog);
  };
  fd->present(parent);
}

void App::abWriteMail() {
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(mu);
    c = liveContact(st.doc, curContactID);
  }
  if (!c || !win) return;
  showComposeDialog(win, this, composeSeed{c->Lnaddr.empty() ? c->Email : c->Lnaddr, "", "", "", {}});
}

void App::abEdit() {
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(mu);
    c = liveContact(st.doc, curContactID);
  }
  if (c && win) showContactForm(win, c);
}

void App::abDelete() {
  std::optional<core::Contact> c;
  {
    std::scoped_lock lock(mu);
    c = liveContact(st.doc, curContactID);
  }
  if (!c) return;
  const std::string id = c->ID;
  confirm("🗑 Kontakt „" + core::ContactDisplay(*c) + "“ löschen?", [this, id](bool ok) {
    if (!ok) return;
    {
      std::scoped_lock lock(mu);
      st.doc.DelContact(id);
    }
    schedulePush();
    refreshFolderList();
    toast("Kontakt gelöscht");
  });
}

}  // namespace app
