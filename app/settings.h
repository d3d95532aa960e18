#pragma once
// The settings page (relay, Tor, cache size, autostart) and the account
// statement, full width, scrolling inside the page.
#include <gtk/gtk.h>

#include "app/pagehost.h"

namespace app {

class SettingsPage : public Page {
 public:
  explicit SettingsPage(PageHost& host);
  SettingsPage(const SettingsPage&) = delete;
  SettingsPage& operator=(const SettingsPage&) = delete;

  GtkWidget* widget() override { return root_; }
  // The settings live in the configuration, not in the state document.
  void modelChanged() override {}

  void save();
  // Loads the statement from the relay in the background.
  void refreshStatement();
  void exportCSV();

 private:
  void setStatementStatus(const std::string& text, bool error);
  static gboolean onAutostartSet(GtkSwitch* sw, gboolean state, gpointer self);

  PageHost& host_;
  GtkWidget* root_ = nullptr;
  GtkWidget* relayEntry_ = nullptr;
  GtkWidget* torEntry_ = nullptr;
  GtkWidget* cacheEntry_ = nullptr;
  GtkWidget* autoSwitch_ = nullptr;
  GtkWidget* umsList_ = nullptr;
  GtkWidget* umsStatus_ = nullptr;
  // Bumped by every refresh: an older answer that arrives late is dropped.
  std::shared_ptr<int> gen_ = std::make_shared<int>(0);
};

}  // namespace app
