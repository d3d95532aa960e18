// Scripted evidence runs: the reader's DOM self-check and the demo that opens
// seed mails through the list's own selection, as a user would.
#include <memory>

#include "app/app.h"
#include "app/mailpane.h"
#include "base/log.h"

namespace app {

namespace {

// Reads the DOM only: textContent and computed styles still answer when the
// mail's own CSS hides or restyles elements, and page scripts never ran, so the
// page cannot have replaced the globals used here.
constexpr const char* kDOMProbe = R"JS((() => {
  const all = (sel) => Array.from(document.querySelectorAll(sel));
  const probe = all('div, p').find((e) => (e.textContent || '').includes('NICHT gelb'));
  const h2 = document.querySelector('h2');
  return JSON.stringify({
    mailStyles: all('style').filter((e) => !e.hasAttribute('data-tovra')).length,
    scripts: all('script').length,
    onclickAttrs: all('[onclick]').length,
    jsHrefs: all('a[href], area[href]').filter((e) => (e.getAttribute('href') || '').startsWith('javascript:')).length,
    imgSrcs: all('img').map((e) => String(e.getAttribute('src') ?? '').slice(0, 60)),
    probeBg: probe ? getComputedStyle(probe).backgroundColor : null,
    h2Color: h2 ? getComputedStyle(h2).color : null,
  });
})())JS";

void onDOMProbeDone(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v == nullptr) {
    base::logf("DOMCHECK evaluate: %v", err ? err->message : "no result");
    if (err) g_error_free(err);
    return;
  }
  char* text = jsc_value_to_string(v);
  base::logf("DOMCHECK %s", text ? text : "");
  g_free(text);
  g_object_unref(v);
}

struct demoStep {
  App* a;
  const char* prefix;
};

// Selecting the row opens the mail through the list's selection handler.
void selectSeedMail(gpointer data) {
  std::unique_ptr<demoStep> step(static_cast<demoStep*>(data));
  App* a = step->a;
  if (a->win == nullptr) return;  // the window was closed meanwhile
  auto pos = a->mailPane ? a->mailPane->findBySubject(step->prefix) : std::nullopt;
  if (!pos) {
    base::logf("demo: Mail %q nicht gefunden", step->prefix);
    return;
  }
  a->mailPane->activate(*pos);
}

}  // namespace

void App::runDOMCheck(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, kDOMProbe, -1, nullptr, nullptr, nullptr, onDOMProbeDone, nullptr);
}

void App::runDemo() {
  base::logf("demo-modus: steuere Seed-Mails fuer Evidenz an");
  // Both delays count from now.
  g_timeout_add_once(1000, selectSeedMail, new demoStep{this, "Seed 2"});
  g_timeout_add_once(13000, selectSeedMail, new demoStep{this, "Seed 3"});
}

}  // namespace app
