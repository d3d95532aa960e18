#pragma once
// What a page of the window may ask of the application, and what the
// application asks of a page. Each page (mail list and reader, compose, drive,
// address book, settings and statement, login) is one class that owns its
// widgets and its state and reaches the account only through PageHost, so a
// page can be changed without reading the others.
//
// Threads: every call here is made on the main loop, except state(), whose
// mutex a background task may take for a short in-memory step.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/client.h"
#include "core/config.h"
#include "core/mail.h"
#include "core/sync.h"
#include "cx1/crypto.h"

namespace app {

// What the compose dialog opens with. Forwarded attachments are sent by their
// blob references as they stand: nothing is uploaded again.
struct composeSeed {
  std::string To, Subject, Body, DraftID;
  std::vector<core::Attachment> Forwarded;
};

// One page of the window's stack.
class Page {
 public:
  virtual ~Page() = default;
  // The page's top widget, built once; the host puts it into its stack.
  virtual GtkWidget* widget() = 0;
  // The account state changed (on this device or another one): rebuild what
  // the page shows from it. Rows are bound to record keys, never positions.
  virtual void modelChanged() = 0;
  // The page became the visible one.
  virtual void shown() {}
  // The window closes: what the page still holds back (a delete waiting for
  // its undo) is made final now.
  virtual void finish() {}
};

class PageHost {
 public:
  virtual ~PageHost() = default;

  // The main window; null before it exists and once it was closed.
  virtual GtkWindow* window() = 0;
  // The account's state; take state().mu for short in-memory steps only.
  virtual core::SyncState& state() = 0;
  virtual core::Config& config() = 0;
  // The relay client; null until start-up made one.
  virtual std::shared_ptr<core::Client> client() = 0;
  // The account's key; null until the login.
  virtual const cx1::crypto::PrivateKey* key() = 0;

  // The state document was changed by this device: it is kept on disk at once,
  // pushed to the relay soon, and every page is told (modelChanged).
  virtual void documentChanged() = 0;
  // Tells every page that the account state changed.
  virtual void modelChanged() = 0;

  virtual void toast(const std::string& msg) = 0;
  virtual void errToast(const base::Error& err) = 0;
  virtual void setStatus(const std::string& text) = 0;

  // Opens the compose dialog, empty or with a seed.
  virtual void compose(const std::optional<composeSeed>& seed) = 0;
  // Shows a page of the stack: "mail", "ab", "drv", "cfg".
  virtual void showPage(const std::string& name) = 0;
  // Opens an inbox mail by its id (a notification's action, a search hit).
  virtual void openMailByID(const std::string& msgID) = 0;

  // A blob by its digest: from the cache, else fetched and checked.
  virtual base::Result<std::pair<base::Bytes, std::string>> fetchBlob(const std::string& sha) = 0;

  // The blob cache alone: the bytes when they are there (no fetch).
  virtual std::optional<base::Bytes> cachedBlob(const std::string& sha) = 0;
  // Empties the blob cache (the reader shows another mail).
  virtual void clearBlobCache() = 0;
  // A toast with the button "Rückgängig": undo runs when it is pressed,
  // otherwise done runs when the toast goes (timeout, closed, window closing).
  virtual void toastUndo(const std::string& msg, std::function<void()> undo, std::function<void()> done) = 0;
  // Opens the contact form for c (new or existing, by its ID).
  virtual void editContact(const core::Contact& c) = 0;
  // The user acted (opened a row): the sync loop polls more often for a while.
  virtual void noteInteraction() = 0;
  // Replaces the relay client (the settings changed how it connects).
  virtual void setClient(std::shared_ptr<core::Client> c) = 0;
};

}  // namespace app
