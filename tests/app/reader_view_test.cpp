// The reader in a real web view (needs a display, e.g. xvfb-run): blobs of the
// open mail arrive through the cx-mail scheme from the cache or the relay, a
// foreign blob is refused, page scripts stay dead and navigation is blocked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "base/encoding.h"
#include "base/log.h"
#include "tests/log_capture.h"
#include "core/cache.h"
#include "core/mail.h"
#include "tests/core/relay_fakes.h"

namespace {

using testlog::LogCapture;

// Runs the main loop until cond holds or 30 s passed.
template <class F>
bool spinUntil(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

std::string onePixelPNG() {
  const guchar px[4] = {255, 0, 0, 255};
  GBytes* raw = g_bytes_new(px, sizeof px);
  GdkTexture* tex = gdk_memory_texture_new(1, 1, GDK_MEMORY_R8G8B8A8, raw, 4);
  GBytes* png = gdk_texture_save_to_png_bytes(tex);
  gsize n = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(png, &n));
  std::string out(p, n);
  g_bytes_unref(png);
  g_object_unref(tex);
  g_bytes_unref(raw);
  return out;
}

// Evaluates script in the view and returns its string result ("" on error).
std::string evalJS(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  spinUntil([&] { return out.done; });
  return out.text;
}

TEST(ReaderView, ServesTheOpenMailsBlobsAndNothingElse) {
  if (!gtk_init_check()) GTEST_SKIP() << "no display";
  setenv("TOVRA_DOMCHECK", "1", 1);
  LogCapture logs;

  const std::string png = onePixelPNG();
  // Fetched blobs come under the digest of their bytes, as the relay names them.
  auto digestOf = [](const std::string& d) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(d))); };
  const std::string cached(64, 'a'), fetched = digestOf(png), odd = digestOf("rohdaten"), foreign(64, 'd');

  fakes::ScriptedServer srv;
  srv.push({200, R"({"token":"tok"})"});
  std::shared_ptr<core::Client> c = fakes::client(srv.url());
  ASSERT_TRUE(c->Auth(fakes::bg()));
  srv.setScript([&](const fakes::Seen& s) {
    if (s.target == "/v1/blob/" + fetched) return fakes::Reply{200, png};
    if (s.target == "/v1/blob/" + odd) return fakes::Reply{200, "rohdaten"};
    return fakes::Reply{404, "no such blob"};
  });

  app::App a;
  a.api = c;
  a.cache = core::NewCache(nullptr);
  auto m = std::make_shared<core::Mail>();
  m->MsgID = std::string(64, 'f');
  m->Attachments = {{cached, "a.png", 0}, {fetched, "b.png", 0}, {odd, "c.xyz", 0}};
  {
    std::scoped_lock lock(a.mu);
    a.st.byID[m->MsgID] = m;
    a.st.mails.push_back(m);
  }
  a.cache->Put(cached, base::toBytes(png));

  app::ReaderPane reader(a);
  reader.onDOMCheck = [&] { a.runDOMCheck(reader.view()); };
  GtkWidget* win = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  gtk_window_set_child(GTK_WINDOW(win), reader.widget());
  gtk_window_present(GTK_WINDOW(win));

  reader.show("<html><head><style>h2{color:rgb(1,2,3)}</style></head><body>"
                   "<h2>Titel</h2><div style='background:rgb(255,255,0)'>NICHT gelb</div>"
                   "<script>document.title='lief';</script>"
                   "<img src='cx-mail://blob/" + cached + "'>"
                   "<img src='cx-mail://blob/" + fetched + "?thumb=1'>"
                   "<img src='cx-mail://blob/" + foreign + "'>"
                   "<img src='cx-mail://blob/" + odd + "'>"
                   "</body></html>",
              m->MsgID, {{cached, "image/png"}, {fetched, "image/png"}, {odd, ""}});

  ASSERT_TRUE(spinUntil([&] { return logs.find("DOMCHECK").has_value(); })) << logs.all();
  auto dom = *logs.find("DOMCHECK");
  // With script markup off the parser does not even keep the page's script element.
  EXPECT_NE(dom.find(R"("mailStyles":1,"scripts":0,"onclickAttrs":0,"jsHrefs":0,)"), std::string::npos) << dom;
  const std::string firstSrc = ("cx-mail://blob/" + cached).substr(0, 60);
  EXPECT_NE(dom.find(R"("imgSrcs":[")" + firstSrc + R"(",)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"x("probeBg":"rgb(255, 255, 0)","h2Color":"rgb(1, 2, 3)"})x"), std::string::npos) << dom;

  // Loaded images have a size; the refused one has none. The page's own
  // script never ran.
  EXPECT_EQ(evalJS(reader.view(), "JSON.stringify(Array.from(document.images).map(i => i.naturalWidth))"),
            "[1,1,0,0]");
  EXPECT_EQ(evalJS(reader.view(), "document.title"), "");

  EXPECT_TRUE(logs.find("scheme-cache-hit " + cached.substr(0, 12) + "… (" + std::to_string(png.size()) +
                        " bytes)"));
  EXPECT_TRUE(logs.find("scheme-fetch ok " + fetched.substr(0, 12) + "… (" + std::to_string(png.size()) +
                        " bytes, image/png)"))
      << logs.all();
  EXPECT_TRUE(logs.find("scheme-fetch ok " + odd.substr(0, 12) + "… (8 bytes, )")) << logs.all();
  EXPECT_TRUE(logs.find("scheme-handler: abgelehnt (parse=true, cross-mail-Schutz)")) << logs.all();

  // A script-driven navigation to a plain http address is blocked.
  evalJS(reader.view(), "location.href = 'http://example.invalid/'; 'ok'");
  EXPECT_TRUE(spinUntil([&] {
    return logs.find("decide-policy: blockiert type=0 uri=http://example.invalid/").has_value();
  })) << logs.all();

  gtk_window_destroy(GTK_WINDOW(win));
}

}  // namespace
