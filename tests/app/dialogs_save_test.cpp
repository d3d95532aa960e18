// Saving a received chunked attachment from a real tovra-relay: the demo
// workspace, seeded with tovra-cli, holds a mail with a 1.5 MiB attachment
// that travels in chunks. It is saved through the save dialog (GTK's own,
// under Xvfb) and the file holds exactly the bytes that were sent.
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/attachments.h"
#include "core/config.h"
#include "core/mail.h"
#include "tests/process.h"
#include "tests/relay_harness.h"

namespace {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 60s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// GCC 12 reports a free of a non-heap object inside an inlined Result
// destructor in the test body below; the object is heap memory.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

struct RecordingApp;
// Keeps the test's App reachable, so the leak checker knows it is held on purpose.
// volatile: a store into a pointer nobody reads would be optimised away.
RecordingApp* volatile keptApp = nullptr;

struct RecordingApp : app::App {
  std::vector<std::string> toasts;
  void toast(const std::string& msg) override { toasts.push_back(msg); }
};

std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SaveAttachment, ChunkedFromARealRelayIsExact) {
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  testrelay::TempDir work;
  ::setenv("XDG_DATA_HOME", work.path().c_str(), 1);
  if (!gtk_init_check()) GTEST_SKIP() << "no display";
  adw_init();

  testrelay::Relay relay;
  auto seeded = testproc::run({"/bin/bash", std::string(TOVRA_SOURCE_DIR) + "/scripts/demo-workspace", relay.dir(),
                               relay.url()},
                              "",
                              {{"TOVRA_BIN_DIR", testrelay::binDir()},
                               {"TOVRA_DEMO_REMOTE_URL", "http://127.0.0.1:9"},
                               {"QUORV_KEYPASS", "\x01unset"}});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  const std::string sentFile = relay.dir() + "/files/grosse-datei.bin";
  const std::string sent = readAll(sentFile);
  ASSERT_GT(sent.size(), 1048576u);

  // The demo account, as the window has it after its login.
  auto* cfg = new core::Config(*core::LoadConfig(relay.dir() + "/demo.json"));
  auto key = core::LoadKeyFile(cfg->Keyfile, "");
  ASSERT_TRUE(key) << key.error().message();
  auto* a = new RecordingApp;  // never freed: queued callbacks may still point at it
  keptApp = a;
  a->cfg = cfg;
  a->priv = *key;
  a->setClient(core::NewClient(*cfg, *key));
  auto ctx = base::Context::background().withTimeout(120s).first;
  auto authed = a->client()->Auth(ctx);
  ASSERT_TRUE(authed) << authed.error().message();
  auto page = a->client()->Inbox(ctx, 0, 50);
  ASSERT_TRUE(page) << page.error().message();
  std::optional<core::Attachment> att;
  for (const auto& m : page->Messages) {
    auto mail = core::DecodeMail(*key, m);
    if (!mail) continue;
    for (const auto& at : mail->Attachments)
      if (at.Name == "grosse-datei.bin") att = at;
  }
  ASSERT_TRUE(att.has_value());
  ASSERT_TRUE(att->Chunked);

  GtkWindow* win = GTK_WINDOW(gtk_window_new());
  gtk_window_present(win);
  a->win = win;
  // The chooser opens in the working directory: the test's own.
  struct Back {
    std::filesystem::path p = std::filesystem::current_path();
    ~Back() { std::filesystem::current_path(p); }
  } back;
  std::filesystem::current_path(work.path());
  app::saveAttachment(*a, *att);
  GtkFileChooser* fc = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    GListModel* list = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(list) && !fc; i++) {
      auto* w = G_OBJECT(g_list_model_get_item(list, i));
      g_object_unref(w);
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) fc = GTK_FILE_CHOOSER(w);
    }
    return fc != nullptr;
  }));
  char* suggested = gtk_file_chooser_get_current_name(fc);
  EXPECT_STREQ(suggested, "grosse-datei.bin");
  g_free(suggested);
  const std::string out = work.path() + "/grosse-datei.bin";
  // The chooser answers once it has loaded the folder.
  ASSERT_TRUE(spinUntil([&] {
    GFile* sel = gtk_file_chooser_get_file(fc);
    char* p = sel ? g_file_get_path(sel) : nullptr;
    bool ok = p && out == p;
    g_free(p);
    if (sel) g_object_unref(sel);
    return ok;
  }));
  gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spinUntil([&] { return !a->toasts.empty(); }, 90s));
  EXPECT_EQ(a->toasts, std::vector<std::string>{"„grosse-datei.bin“ gespeichert"});
  EXPECT_TRUE(readAll(out) == sent) << "saved bytes differ";
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a->win = nullptr;
  gtk_window_destroy(win);
}

}  // namespace
