// The desktop client's process entry: hardening, configuration, the key, the
// one App and the libadwaita application.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/notify.h"
#include "base/file.h"
#include "base/log.h"
#include "base/secure.h"
#include "cx1/crypto.h"

namespace app {
std::unique_ptr<App> newApp(core::Config* cfg, std::optional<cx1::crypto::PrivateKey> priv);
// True once the window's close flushed the pending push (startup.cpp).
bool flushedAtClose();
}

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// SIGTERM and SIGINT (a session logging out, Ctrl+C in a terminal) close the
// main window the normal way, so the shutdown path runs and the exit status is 0.
gboolean onTermSignal(gpointer data) {
  auto* a = static_cast<app::App*>(data);
  if (a->win) {
    gtk_window_close(a->win);
  } else if (a->loginWin) {
    base::fatalf("login: abgebrochen — Exit");
  }
  return G_SOURCE_CONTINUE;
}

constexpr const char* kHelp =
    "Aufruf: tovra [OPTION]\n"
    "\n"
    "Der Desktop-Client von corvex: Ende-zu-Ende-verschlüsselte Mail, Porto in Lightning-sats.\n"
    "\n"
    "Optionen:\n"
    "  -h, --help       diesen Text zeigen\n"
    "  --version        die Version zeigen\n"
    "\n"
    "Die Konfiguration kommt aus $TOVRA_CONFIG, sonst ~/.config/corvex/config.json.\n"
    "Eine Passphrase für eine gewrappte Schlüsseldatei kann in QUORV_KEYPASS stehen;\n"
    "sonst fragt ein Dialog danach.\n"
    "\n"
    "Tastenkürzel: Strg+? im Fenster.\n";

// --help and --version answer without a display or a configuration; they are
// answered before GApplication parses the arguments.
std::optional<int> handleInfoArgs(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("tovra %s\n", TOVRA_VERSION);
      return 0;
    }
  }
  return std::nullopt;
}

// Takes a variable that carries a secret out of the environment: the value is
// copied, overwritten in the process's environment block (unsetenv only drops
// the pointer, and /proc/PID/environ still shows the initial block) and the
// variable removed, so no process started later (the web view's helpers)
// inherits it. Nothing when the variable is not set.
std::optional<base::SecureString> takeSecretEnv(const char* name) {
  char* v = std::getenv(name);
  if (!v) return std::nullopt;
  base::SecureString value(v);
  base::wipe(v, std::strlen(v));
  unsetenv(name);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else runs (and could start a process): the passphrase and
  // the test hook that carries passphrases leave the environment.
  std::optional<base::SecureString> envPass = takeSecretEnv("QUORV_KEYPASS");
  std::optional<base::SecureString> testPassphrases = takeSecretEnv("TOVRA_TEST_PASSPHRASES");
  if (auto rc = handleInfoArgs(argc, argv)) return *rc;

  for (const auto& w : app::HardenGUI()) base::logf("hygiene: %v", w);
  app::warnContainerNoUserNS();
  if (const char* r = app::rendererWithoutGPU(std::getenv("GSK_RENDERER"))) {
    setenv("GSK_RENDERER", r, 1);
    base::logf("Grafik: kein GPU-Renderknoten in /dev/dri — GTK zeichnet mit %s", r);
  }

  auto cfg = core::LoadConfig(envOr("TOVRA_CONFIG"));
  if (!cfg) base::fatalf("config: %v", cfg.error());
  static core::Config config = std::move(*cfg);

  base::SecureString pass = envPass.value_or(base::SecureString());
  envPass.reset();

  bool loadNow = true;
  if (pass.empty()) {
    auto raw = base::readFile(config.Keyfile);
    if (raw) {
      base::WipeOnExit wipeRaw(*raw);
      const std::string_view text = base::asText(*raw);
      // No passphrase opens a passkey-wrapped file: say so instead of asking.
      if (cx1::crypto::NeedsPasskey(text)) base::fatalf("%s", app::passkeyRefusal(config.Keyfile));
      if (cx1::crypto::IsWrapped(text)) {
        base::logf("Keyfile ist gewrappt — Passphrase-Dialog wird angezeigt");
        loadNow = false;
      }
    }
  }
  std::optional<cx1::crypto::PrivateKey> priv;
  if (loadNow) {
    auto key = core::LoadKeyFile(config.Keyfile, std::string_view(pass.data(), pass.size()));
    if (!key && key.error().is(cx1::crypto::ErrPRFWrap)) base::fatalf("%s", app::passkeyRefusal(config.Keyfile));
    if (!key) base::fatalf("keyfile parse: %v", key.error());
    priv = std::move(*key);
    if (auto warning = core::KeyFileExposed(config.Keyfile)) base::logf("%s", *warning);
  }
  base::wipe(pass.data(), pass.size());

  base::logf("start: account=%s relay=%s tor_socks=%q", config.Name, config.Relay, config.TorSocks);
  static std::unique_ptr<app::App> theApp = app::newApp(&config, std::move(priv));
  theApp->testPassphrases = std::move(testPassphrases);

  AdwApplication* application = adw_application_new("org.corvex.Tovra", G_APPLICATION_DEFAULT_FLAGS);
  // Before the application registers, so a notification's click finds it.
  app::installOpenMailAction(GTK_APPLICATION(application), *theApp);
  g_signal_connect(application, "activate",
                   G_CALLBACK(+[](GtkApplication* a, gpointer p) { static_cast<app::App*>(p)->activate(a); }),
                   theApp.get());
  g_unix_signal_add(SIGTERM, onTermSignal, theApp.get());
  g_unix_signal_add(SIGINT, onTermSignal, theApp.get());
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);

  // Changes made in the last seconds before closing still reach the relay
  // (unless the window's close already tried that).
  if (!app::flushedAtClose()) theApp->flushPendingPush();

  std::fflush(nullptr);
  // Background tasks (a poll still running, a blob fetch) may still hold the
  // App; ending here skips static destructors they could race with.
  _exit(status > 0 ? status : 0);
}
