#include "app/app.h"

#include <atomic>

namespace app {

bool Signal::close() {
  {
    std::scoped_lock lock(m_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::closed() const {
  std::scoped_lock lock(m_);
  return closed_;
}

bool Signal::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

namespace {

struct Posted {
  std::function<void()> fn;
  // GLib orders the hand-over with futexes that ThreadSanitizer cannot see; this
  // release/acquire pair states the same ordering where it can, so everything
  // the posting thread did before posting reads as done in the callback.
  std::atomic<bool> published{false};
};

}  // namespace

void postToMain(std::function<void()> fn) {
  auto* heap = new Posted{std::move(fn)};
  heap->published.store(true, std::memory_order_release);
  // The default main context, so callbacks land on the thread that runs the loop;
  // one-shot idle sources of equal priority run in the order they were added.
  g_idle_add_once(
      [](gpointer data) {
        std::unique_ptr<Posted> p(static_cast<Posted*>(data));
        (void)p->published.load(std::memory_order_acquire);
        p->fn();
      },
      heap);
}

GtkWidget* newLabel(const std::string& text, std::initializer_list<const char*> classes) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
  for (const char* c : classes) gtk_widget_add_css_class(l, c);
  return l;
}

std::shared_ptr<core::Client> App::client() {
  std::scoped_lock lock(mu);
  return api;
}

void App::setClient(std::shared_ptr<core::Client> c) {
  std::scoped_lock lock(mu);
  api = std::move(c);
}

}  // namespace app
