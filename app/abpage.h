#pragma once
// The address book page: its own list of contacts (rows bound to contact ids),
// the selected contact's card and its actions, the contact form.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "app/pagehost.h"
#include "core/statedoc.h"

namespace app {

class ContactsPage : public Page {
 public:
  explicit ContactsPage(PageHost& host);
  ContactsPage(const ContactsPage&) = delete;
  ContactsPage& operator=(const ContactsPage&) = delete;

  GtkWidget* widget() override { return root_; }
  void modelChanged() override;

  // Selects the contact with this id and shows its card.
  void showContact(const std::string& id);
  // The contact form for a mail's sender: the contact that holds this key,
  // else a new one with the key filled in.
  void editSender(const std::string& senderPub);
  // The contact form, new (nullopt) or for an existing contact.
  void showForm(std::optional<core::Contact> contact);

  // For tests: the ids the list shows, in order.
  std::vector<std::string> shownIDs() const { return ids_; }

 private:
  struct detailRow {
    GtkWidget* row = nullptr;
    GtkWidget* key = nullptr;
    GtkWidget* value = nullptr;
  };
  GtkWidget* buildList();
  GtkWidget* buildCard();
  void selectionChanged();
  void showCard(const std::optional<core::Contact>& c);
  std::optional<core::Contact> current();
  void writeMail();
  void edit();
  void remove();
  // The contact bound to a list row, looked up by its id.
  void bindRow(GtkListItem* item);

  PageHost& host_;
  GtkWidget* root_ = nullptr;
  GtkStringList* model_ = nullptr;  // contact ids
  GtkSingleSelection* sel_ = nullptr;
  GtkWidget* listStack_ = nullptr;  // "list" or "empty"
  GtkWidget* countLabel_ = nullptr;
  GtkWidget* cardStack_ = nullptr;  // "card" or "none"
  GtkWidget* cardTitle_ = nullptr;
  std::vector<detailRow> detail_;
  GtkWidget* mailBtn_ = nullptr;
  GtkWidget* editBtn_ = nullptr;
  GtkWidget* delBtn_ = nullptr;
  std::vector<std::string> ids_;  // what the model holds, in order
  std::string curID_;
  bool rebuilding_ = false;  // the model is being replaced: selection changes are ours
};

}  // namespace app
