#pragma once
// The mail pane: the folder list (Posteingang, Gesendet, Entwürfe) with its
// search bar, and the reader with its action row. It owns its widgets and its
// state and reaches the account only through PageHost.
#include <adwaita.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/listlogic.h"
#include "app/pagehost.h"
#include "app/searchlogic.h"

namespace app {

// Which blobs the reader may load (those of the open mail) and their fetch:
// from the blob cache, else one relay request however many ask at once.
// Widget-free; every method may be called from any thread.
class BlobGate {
 public:
  explicit BlobGate(PageHost& host) : host_(host) {}
  // Opens the gate for the blobs of msgID (sha -> media type).
  void set(const std::string& msgID, std::map<std::string, std::string> shas);
  void clear();
  bool shaAllowed(const std::string& sha);
  std::string mediaType(const std::string& sha);
  struct Fetched {
    base::Bytes data;
    std::string ct;
    bool shared = false;  // from the cache or another caller's fetch
  };
  base::Result<Fetched> fetchShared(const std::string& sha);
  // No fetch in flight.
  bool idle();

 private:
  struct flight {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    base::Bytes data;
    std::optional<base::Error> err;
  };
  PageHost& host_;
  std::mutex m_;  // guards the fields below
  std::string msgID_;
  std::map<std::string, std::string> shas_;
  std::unordered_map<std::string, std::shared_ptr<flight>> flights_;
};

// The reader: a web view that runs no page scripts, keeps nothing on disk and
// loads nothing but the page itself and the blobs of the open mail, which come
// through the private "cx-mail" scheme; an empty state while nothing is open.
class ReaderPane {
 public:
  explicit ReaderPane(PageHost& host);
  ReaderPane(const ReaderPane&) = delete;
  ReaderPane& operator=(const ReaderPane&) = delete;

  GtkWidget* widget() { return stack_; }
  WebKitWebView* view() { return view_; }
  // Shows a page. msgID names the mail whose blobs (sha -> media type) the page
  // may load; empty for a page without blobs.
  void show(const std::string& html, const std::string& msgID = "", std::map<std::string, std::string> shas = {});
  // The empty state; no blob may be loaded any more.
  void clear();
  bool blank() const { return blank_; }
  // A click on an attachment chip (cx-mail://save/<sha>) of the shown mail.
  std::function<void(const std::string& sha)> onSave;

  PageHost& host;
  BlobGate gate;
  std::atomic<bool> domCheckDone{false};
  // Runs once the first page finished loading in the self-check mode.
  std::function<void()> onDOMCheck;

 private:
  GtkWidget* stack_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkBuilder* builder_ = nullptr;
  bool blank_ = true;
};

class MailPane : public Page {
 public:
  explicit MailPane(PageHost& host);
  ~MailPane() override;
  MailPane(const MailPane&) = delete;
  MailPane& operator=(const MailPane&) = delete;

  GtkWidget* widget() override { return root_; }
  void modelChanged() override;
  void shown() override;
  void finish() override;

  // "inbox", "sent" or "drafts"; the reader is cleared.
  void setFolder(const std::string& mode);
  const std::string& folder() const { return mode_; }
  // Opens an inbox mail by id: selects its row and shows it.
  void openByID(const std::string& msgID);
  // Unread inbox mails (a delete waiting for its undo counts as gone).
  std::size_t unread();

  // The actions of the reader (also the window's keys).
  void reply();
  void forward();
  void deleteOpen();
  // Undoes the latest delete still waiting (Ctrl+Z, the toast's button).
  void undoDelete();
  void toggleRead();
  void importSender();
  void openSearch();
  // Opens the search bar with text in it (the demo's walk).
  void search(const std::string& text);

  // The row keys shown, in order (the search applied).
  const std::vector<std::string>& keys() const { return keys_; }
  // The id of the mail in the reader; empty when none.
  std::string openID() const { return openID_; }
  ReaderPane& reader() { return *reader_; }
  // Selects the row at pos and opens it (as a click would).
  void activate(guint pos);
  // The position of the first inbox mail whose subject starts with prefix.
  std::optional<guint> findBySubject(const std::string& prefix);

 private:
  struct boundClick;
  struct rowWidgets {
    GtkWidget* subj = nullptr;
    GtkWidget* meta = nullptr;
    std::string key;
  };
  void build();
  void rebuild();
  void rowSetup(GtkListItem* item);
  void rowBind(GtkListItem* item);
  void rebindRows();
  void rowSelected();
  void open(const std::string& key);
  void setActions(bool on);
  void updateStatus();
  void updateEmpty();
  MailList visibleInbox();  // state().mu held by the caller
  void finalDelete(const std::string& id, std::uint64_t token);
  void undo(const std::string& id, std::uint64_t token);
  std::optional<composeSeed> quoteSeed(bool fwd);

  PageHost& host_;
  std::unique_ptr<ReaderPane> reader_;
  std::string mode_ = "inbox";
  std::string openID_;        // the inbox mail in the reader
  // Deletes waiting for their undo (id -> token of that delete): hidden, final
  // once their toast is gone. The token keeps an old toast from finishing a
  // later delete of the same mail.
  std::map<std::string, std::uint64_t> pendingDeletes_;
  std::uint64_t deleteToken_ = 0;
  std::string lastDeleted_;
  std::vector<std::string> keys_;
  SearchIndex index_;
  bool indexStale_ = true;
  bool opening_ = true;  // false while the selection is moved by the program

  GtkWidget* root_ = nullptr;
  GtkWidget* listStack_ = nullptr;
  GtkWidget* emptyPage_ = nullptr;
  GtkStringList* model_ = nullptr;
  GtkSingleSelection* sel_ = nullptr;
  GtkWidget* listView_ = nullptr;
  GtkWidget* searchBar_ = nullptr;
  GtkWidget* searchEntry_ = nullptr;
  GtkWidget* replyBtn_ = nullptr;
  GtkWidget* forwardBtn_ = nullptr;
  GtkWidget* deleteBtn_ = nullptr;
  GtkWidget* readBtn_ = nullptr;
  GtkWidget* importBtn_ = nullptr;
  GtkWidget* moreBtn_ = nullptr;
  std::map<GtkListItem*, rowWidgets> rows_;
};

}  // namespace app
