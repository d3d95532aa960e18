// Process hardening, activation, the login waiter and the shutdown handler.
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "base/file.h"
#include "base/log.h"
#include "base/secure.h"

namespace app {

namespace {

// An errno as Go's syscall package words it ("operation not permitted").
std::string sysErr(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::vector<std::string> HardenGUI() {
  std::vector<std::string> warnings;
  // Decrypted mail and the key live in this process's memory: no core dumps.
  rlimit zero{0, 0};
  if (setrlimit(RLIMIT_CORE, &zero) != 0) {
    warnings.push_back(base::format("RLIMIT_CORE: %v", sysErr(errno)));
    return warnings;
  }
  rlimit back{};
  if (getrlimit(RLIMIT_CORE, &back) != 0) {
    warnings.push_back(base::format("RLIMIT_CORE still nonzero after set (%v)", sysErr(errno)));
  } else if (back.rlim_cur != 0) {
    warnings.push_back("RLIMIT_CORE still nonzero after set (<nil>)");
  }
  return warnings;
}

void warnContainerNoUserNS(const std::string& procFile) {
  auto content = base::readFile(procFile);
  if (!content) return;
  std::string s(content->begin(), content->end());
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  if (first == std::string::npos || s.substr(first, last - first + 1) != "0") return;
  base::logf(
      "WARN: unprivileged userns disabled (container?) — WebKit sandbox needs it; headless evidence runs set "
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 outside this binary");
}

const char* rendererWithoutGPU(const char* userChoice, const std::string& driDir) {
  if (userChoice) return nullptr;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(driDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return nullptr;
  // Software GL costs more than 100 MB (the JIT and its shader caches) and
  // draws no faster than cairo for lists and text.
  return "cairo";
}

std::unique_ptr<App> newApp(core::Config* cfg, std::optional<cx1::crypto::PrivateKey> priv) {
  auto a = std::make_unique<App>();
  a->cfg = cfg;
  if (priv) {
    a->priv = std::move(priv);
    a->api = core::NewClient(*cfg, *a->priv);
  }
  a->cache = core::NewCache(cfg);
  return a;
}

void App::activate(GtkApplication* a) {
  gapp = a;
  // A second activation (the program started again while it runs) only raises
  // what is already there: one window, one sync loop, one close of quit.
  if (win) {
    gtk_window_present(win);
    return;
  }
  if (loginWin) {
    gtk_window_present(loginWin);
    return;
  }
  if (quit.closed()) return;
  if (priv) {
    buildUI(a);
    return;
  }
  loginWin = GTK_WINDOW(adw_application_window_new(a));
  gtk_window_set_title(loginWin, "corvex");
  gtk_window_set_default_size(loginWin, 400, 200);
  gtk_window_present(loginWin);
  showLoginDialog(loginWin, cfg->Keyfile, this);

  std::thread([this] {
    auto answer = loginResult.waitFor(std::chrono::seconds(300));
    // Ending the process is left to the main thread, so exit handlers never race
    // the toolkit.
    if (!answer) {
      postToMain([] { base::fatalf("login: Timeout"); });
      return;
    }
    if (!answer->accepted) {
      postToMain([] { base::fatalf("login: abgebrochen — Exit"); });
      return;
    }
    const base::SecureString& secret = answer->passphrase;
    auto key = core::LoadKeyFile(cfg->Keyfile, std::string_view(secret.data(), secret.size()));
    if (!key) {
      auto err = key.error();
      postToMain([err] { base::fatalf("keyfile parse nach Login: %v", err); });
      return;
    }
    priv = *key;
    setClient(core::NewClient(*cfg, *priv));
    postToMain([this] {
      if (loginWin) gtk_window_destroy(loginWin);
      loginWin = nullptr;
      buildUI(gapp);
    });
  }).detach();
}

namespace {

// The close of the window, in steps (main thread only): open; waiting for the
// last changes to reach the relay (and, when they did not, for the user to read
// so); closing for real.
enum class Closing { Open, Flushing, Now };
Closing closing = Closing::Open;
std::atomic<bool> flushedOnClose{false};

// How long the note about changes left behind waits for its OK before the
// window closes anyway (a session that logs out does not wait for a click).
constexpr guint kNoteSeconds = 20;

constexpr const char* kLeftBehind =
    "Änderungen konnten nicht übertragen werden. Sie sind gespeichert und gehen beim nächsten Start hinaus.";

void closeNow(App& a) {
  closing = Closing::Now;
  if (a.win) gtk_window_close(a.win);
}

// After the flush at close: the window goes, or first says that changes stayed behind.
void afterFlush(App& a, bool leftBehind) {
  if (!leftBehind || !a.win) {
    closeNow(a);
    return;
  }
  base::logf("shutdown: Hinweis — Änderungen nicht übertragen");
  GtkWidget* dlg = adw_message_dialog_new(a.win, "Änderungen nicht übertragen", kLeftBehind);
  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dlg), "ok", "OK");
  adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dlg), "ok");
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dlg), "ok");
  // Whichever comes first, the OK or the time-out, closes the window once.
  struct Note {
    App* a;
    GtkWidget* dlg;
    bool done = false;
    guint timer = 0;
  };
  auto* note = new Note{&a, dlg};
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](AdwMessageDialog*, const char*, gpointer p) {
        auto* n = static_cast<Note*>(p);
        if (n->done) return;
        n->done = true;
        if (n->timer) g_source_remove(n->timer);
        n->timer = 0;
        // After the dialog's own handling of its response.
        App* a = n->a;
        postToMain([a] { closeNow(*a); });
      }),
      note, +[](gpointer p, GClosure*) { delete static_cast<Note*>(p); }, GConnectFlags(0));
  note->timer = g_timeout_add_seconds(kNoteSeconds, +[](gpointer p) -> gboolean {
    auto* n = static_cast<Note*>(p);
    n->timer = 0;
    if (n->done) return G_SOURCE_REMOVE;
    n->done = true;
    base::logf("shutdown: Hinweis ohne Antwort geschlossen");
    App* a = n->a;
    gtk_window_destroy(GTK_WINDOW(n->dlg));  // frees n with the signal's closure
    postToMain([a] { closeNow(*a); });
    return G_SOURCE_REMOVE;
  }, note);
  gtk_window_present(GTK_WINDOW(dlg));
}

}  // namespace

bool flushedAtClose() { return flushedOnClose; }

bool App::onCloseRequest() {
  if (closing == Closing::Flushing) return true;
  // A delete still waiting for its undo is made final before anything stops.
  finishPages();
  // The last changes go out while the window still stands, so a failure can be
  // told where the user looks, not only in the log.
  if (closing == Closing::Open && priv && core::hasUnpushed(st)) {
    closing = Closing::Flushing;
    setStatus("Änderungen werden übertragen…");
    std::thread([this] {
      flushPendingPush();
      const bool left = core::hasUnpushed(st);
      flushedOnClose = true;
      postToMain([this, left] { afterFlush(*this, left); });
    }).detach();
    return true;
  }
  closing = Closing::Now;
  base::logf("shutdown: cache loeschen (%d Eintraege)", cache->Len());
  quit.close();
  cache->Clear();
  // Callbacks still queued (a poll's update, a blob fetch) see the window gone
  // and leave the widgets alone.
  win = nullptr;
  balanceLabel = statusLabel = nullptr;
  toastOverlay = nullptr;
  stack = nullptr;
  inboxCount = nullptr;
  return false;
}

}  // namespace app
