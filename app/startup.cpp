// Process hardening, activation, the login waiter and the shutdown handler.
#include <sys/resource.h>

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

bool App::onCloseRequest() {
  // A delete still waiting for its undo is made final before anything stops.
  finishPages();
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
