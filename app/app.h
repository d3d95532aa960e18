#pragma once
// The one application object of the desktop client and the functions that the
// window, the mail list, the reader and the dialogs share.
//
// Threads: the GLib main loop alone touches widgets. Background tasks hand
// their results over with postToMain. `mu` (st.mu) guards the account state and
// the fields marked below; it is held only for short in-memory steps, never
// across a relay request, a dialog or a call that takes it again.
#include <adwaita.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/compat/compat.h"
#include "app/mailpane.h"
#include "app/pagehost.h"
#include "base/context.h"
#include "base/error.h"
#include "core/cache.h"
#include "core/client.h"
#include "core/config.h"
#include "core/sync.h"
#include "cx1/crypto.h"

namespace app {

class DrivePage;

// A one-shot signal: closed once, waited on by any thread.
class Signal {
 public:
  // Closes the signal; true only for the call that actually closed it.
  bool close();
  bool closed() const;
  // Waits up to d; true when the signal is (or becomes) closed.
  bool waitFor(std::chrono::steady_clock::duration d) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A queue with room for exactly one element; a post into a full queue is dropped.
template <class T>
class OneSlotOf {
 public:
  bool post(T v) {  // false when dropped
    {
      std::scoped_lock lock(m_);
      if (v_) return false;
      v_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }
  // Waits up to d for the element.
  std::optional<T> waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, d, [this] { return v_.has_value(); })) return std::nullopt;
    auto v = std::move(v_);
    v_.reset();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> v_;
};
using OneSlot = OneSlotOf<std::string>;

// What the passphrase dialog hands to start-up. A cancel is its own answer:
// the empty passphrase is a passphrase too (a key may be wrapped under it).
struct LoginAnswer {
  bool accepted = false;
  base::SecureString passphrase;

  static LoginAnswer cancel() { return {}; }
  static LoginAnswer accept(std::string_view pass) { return {true, base::SecureString(pass.begin(), pass.end())}; }
};

struct App : PageHost {
  // Identity and relay connection.
  core::Config* cfg = nullptr;
  std::optional<cx1::crypto::PrivateKey> priv;  // set once, before any relay work
  std::shared_ptr<core::Client> api;            // under mu; use client()/setClient()

  // Account state and sync. st.mu is the App's mutex.
  core::SyncState st;
  std::mutex& mu = st.mu;
  std::chrono::steady_clock::time_point lastInteraction{};  // under mu; epoch = never
  std::chrono::seconds backoff{0};                           // under mu
  bool demoStarted = false;                                  // under mu

  // Shell widgets (main thread only). win is null before the window exists and
  // again once it was closed, so queued callbacks can tell.
  GtkApplication* gapp = nullptr;
  GtkWindow* win = nullptr;
  GtkWindow* loginWin = nullptr;
  GtkWidget* balanceLabel = nullptr;
  GtkWidget* statusLabel = nullptr;
  AdwToastOverlay* toastOverlay = nullptr;
  GtkStack* stack = nullptr;
  GtkWidget* inboxCount = nullptr;  // the sidebar's unread badge

  // The pages of the stack (main thread). The mail pane lives as long as the
  // process: queued callbacks may still reach it after the window closed.
  std::unique_ptr<MailPane> mailPane;
  std::string folderMode = "inbox";  // under mu: the mail folder or page shown


  // Blob cache (its own lock).
  std::unique_ptr<core::Cache> cache;

  // State push: the generation of the armed timer (under mu). A timer whose
  // generation is no longer current was stopped and does nothing.
  std::uint64_t pushTimer = 0;
  bool pushArmed = false;

  // Login and shutdown.
  OneSlotOf<LoginAnswer> loginResult;
  // The end-to-end test hook's passphrases ("\n"-separated), taken out of the
  // environment at start-up before any other process could inherit them.
  std::optional<base::SecureString> testPassphrases;
  Signal quit;
  // Set by "refresh now" (F5): the sync loop ends its wait and polls at once.
  std::atomic<bool> refreshWanted{false};
  // The last poll stopped paging with inbox entries left: the next one comes at once.
  std::atomic<bool> inboxMore{false};

  std::shared_ptr<DrivePage> drvPage;

  // The address book and settings pages (main thread); shared_ptr so that
  // this header needs only their names.
  std::shared_ptr<class ContactsPage> contactsPage;
  std::shared_ptr<class SettingsPage> settingsPage;

  std::shared_ptr<core::Client> client() override;
  void setClient(std::shared_ptr<core::Client> c) override;

  // PageHost (window.cpp).
  GtkWindow* window() override { return win; }
  core::SyncState& state() override { return st; }
  core::Config& config() override { return *cfg; }
  const cx1::crypto::PrivateKey* key() override { return priv ? &*priv : nullptr; }
  void documentChanged() override;
  void modelChanged() override;
  void compose(const std::optional<composeSeed>& seed) override;
  void showPage(const std::string& name) override;
  void openMailByID(const std::string& msgID) override;
  std::optional<base::Bytes> cachedBlob(const std::string& sha) override;
  void clearBlobCache() override;
  void toastUndo(const std::string& msg, std::function<void()> undo, std::function<void()> done) override;
  void editContact(const core::Contact& c) override;
  void noteInteraction() override;
  // The inbox's unread count in the sidebar and the window title.
  void updateUnread();
  // Every page's pending changes made final (the window closes).
  void finishPages();

  // Start-up and windows (main.cpp, window.cpp).
  void activate(GtkApplication* a);
  void buildUI(GtkApplication* a);
  bool onCloseRequest();  // the shutdown handler
  void toast(const std::string& msg) override;
  void setStatus(const std::string& text) override;

  // Sync loop and push (syncloop.cpp).
  void syncLoop();
  // Wakes the sync loop for a poll at once.
  void refreshNow();
  std::chrono::seconds poll();
  base::Status pollOnce(const base::Context& ctx);
  void applyUI(std::vector<std::shared_ptr<const core::Mail>> fresh, std::int64_t balanceMsat, bool firstPoll);
  void schedulePush();
  void doPush();
  // Runs an armed push at once (at shutdown), so the last changes are not lost.
  void flushPendingPush();

  // The shell's page switch (window.cpp): "inbox", "sent", "drafts" are the
  // mail pane's folders, "ab", "drv", "cfg" pages of their own.
  void switchFolder(const std::string& mode);

  // Blobs (reader.cpp).
  base::Result<std::pair<base::Bytes, std::string>> fetchBlob(const std::string& sha) override;

  // Dialogs (dialogs.cpp).
  void promptText(const std::string& title, const std::string& label, const std::string& initial,
                  std::function<void(std::string)> cb);
  void confirm(const std::string& msg, std::function<void(bool)> cb);
  void errToast(const base::Error& err) override;

  // Address book and settings pages (abpage.cpp, settings.cpp): the entry
  // points the mail list, the reader and the demo use.
  void refreshStatement();

  // Demo and self-check modes (demo.cpp).
  void runDOMCheck(WebKitWebView* view);
  void runDemo();
  void runM3Demo();
  void m3ExpectDownload();
};

// Runs fn once on the main loop (g_idle_add_once); callbacks posted from one
// thread run in the order posted.
void postToMain(std::function<void()> fn);

// A label ellipsized at its end, with the style classes added in order.
GtkWidget* newLabel(const std::string& text, std::initializer_list<const char*> classes = {});

// Start-up pieces (main.cpp).
std::vector<std::string> HardenGUI();
void warnContainerNoUserNS(const std::string& procFile = "/proc/sys/kernel/unprivileged_userns_clone");
// The GTK renderer to choose before GTK starts: "cairo" when no GPU render node
// is there (GL would be the software rasterizer), nullptr to leave GTK's choice,
// and always nullptr when the user set GSK_RENDERER (userChoice non-null).
const char* rendererWithoutGPU(const char* userChoice, const std::string& driDir = "/dev/dri");

// The log line for a key file wrapped for passkey login, which this program
// cannot open (start-up ends with it).
std::string passkeyRefusal(const std::string& keyfile);

// The passphrase dialog (login.cpp).
void showLoginDialog(GtkWindow* parent, const std::string& keyfile, App* a);

// The compose dialog (compose.cpp).
void showComposeDialog(GtkWindow* parent, App* a, const std::optional<composeSeed>& seed);

}  // namespace app
