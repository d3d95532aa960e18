#pragma once
// The drive page: its own list of the current folder (rows bound to entry ids),
// a breadcrumb with "home" and "up one level", the details and actions of the
// chosen entry, moves by drag and drop or a folder chooser, uploads by dropping
// files onto the page, and the quota with the offer to buy more space.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/pagehost.h"
#include "base/error.h"
#include "core/client.h"

namespace app {

class DrivePage : public Page {
 public:
  explicit DrivePage(PageHost& host);
  ~DrivePage() override;
  DrivePage(const DrivePage&) = delete;
  DrivePage& operator=(const DrivePage&) = delete;

  GtkWidget* widget() override { return root_; }
  void modelChanged() override;
  void shown() override;

  // Shows folder id (empty: the top level).
  void enterFolder(std::string id);
  // Selects the row of entry id and shows its details.
  void selectEntry(std::string id);
  // Uploads one local file into the folder shown now.
  void uploadPath(const std::string& path);
  void refreshQuota();
  const std::string& folder() const { return parent_; }

 private:
  void build();
  void rebuild(bool force);
  void showDetails();
  void onSelection();
  void activateKey(const std::string& key);
  void setError(const std::string& text);
  void fail(const base::Error& err);

  void upload();
  void mkdir();
  void rename();
  void moveDialog();
  void moveTo(const std::string& id, const std::string& target);
  void remove();
  void removeNow(const std::string& id);
  void download();
  void buyTier();

  PageHost& host_;
  // Set to false when the page goes; background work that finishes later checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::string parent_;  // the folder shown; empty for the top level
  std::string curID_;   // the entry whose details are shown; empty for none
  std::vector<std::string> shownSig_;  // what the list shows, to skip rebuilding an unchanged folder
  bool rebuilding_ = false;
  std::vector<core::DriveTier> tiers_;

  GtkWidget* root_ = nullptr;
  GtkWidget* crumb_ = nullptr;
  GtkWidget* homeBtn_ = nullptr;
  GtkWidget* upBtn_ = nullptr;
  GtkWidget* openBtn_ = nullptr;
  GtkWidget* downBtn_ = nullptr;
  GtkWidget* renameBtn_ = nullptr;
  GtkWidget* moveBtn_ = nullptr;
  GtkWidget* delBtn_ = nullptr;
  GtkWidget* error_ = nullptr;
  GtkWidget* info_ = nullptr;
  GtkWidget* listStack_ = nullptr;
  GtkWidget* listView_ = nullptr;
  GtkStringList* model_ = nullptr;
  GtkSingleSelection* sel_ = nullptr;
  GtkProgressBar* quota_ = nullptr;
  GtkWidget* quotaLabel_ = nullptr;
  GtkWidget* tierBtn_ = nullptr;
};

}  // namespace app
