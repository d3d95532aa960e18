// The reader: a web view that runs no page scripts, keeps nothing on disk and
// loads nothing but the page itself and the blobs of the open mail, which come
// through the private "cx-mail" scheme from the blob cache or the relay.
#include <libsoup/soup.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/mailpane.h"
#include "core/sanitize.h"
#include "app/listlogic.h"
#include "base/log.h"
#include "core/jsonread.h"

namespace app {

namespace {

constexpr auto kFetchDeadline = std::chrono::seconds(60);

// Scheme requests since start; the log numbers them so a page's requests can be
// followed.
std::atomic<std::uint32_t> schemeHits{0};

// Read once when the reader is built; the self-check mode does not change later.
std::atomic<bool> domCheckMode{false};

constexpr const char* kReaderUI = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <object class="WebKitNetworkSession" id="session">
    <property name="is-ephemeral">True</property>
  </object>
  <object class="WebKitWebView" id="view">
    <property name="network-session">session</property>
    <property name="default-content-security-policy" translatable="no">default-src 'none'; img-src cx-mail: data:; style-src 'unsafe-inline'; font-src 'none'; connect-src 'none'; media-src 'none'; frame-src 'none'; form-action 'none';</property>
  </object>
</interface>
)";

std::string short12(std::string_view s) { return std::string(s.substr(0, 12)); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void finishData(WebKitURISchemeRequest* req, const base::Bytes& data, const std::string& ct) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, ct.empty() ? "application/octet-stream" : ct.c_str());
  // Mail content must not end up in any cache of the web process.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finishErr(WebKitURISchemeRequest* req, int code, const char* msg) {
  GError* err = g_error_new_literal(g_quark_from_static_string("cx-mail"), code, msg);
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

// The request's user data is the reader it belongs to.
void handleCXScheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* r = static_cast<ReaderPane*>(data);
  const char* u = webkit_uri_scheme_request_get_uri(req);
  std::string uri = u ? u : "";
  std::uint32_t n = schemeHits.fetch_add(1) + 1;
  base::logf("scheme-handler #%d: %s", n, uri);

  auto [sha, ok] = parseCXBlobURI(uri);
  if (!ok || !r->gate.shaAllowed(sha)) {
    base::logf("scheme-handler: abgelehnt (parse=%v, cross-mail-Schutz)", ok);
    finishErr(req, 404, "cx-mail: not found");
    return;
  }
  if (auto hit = r->host.cachedBlob(sha)) {
    base::logf("scheme-cache-hit %s… (%d bytes)", short12(sha), hit->size());
    finishData(req, *hit, r->gate.mediaType(sha));
    return;
  }

  // The request must outlive this handler until the fetch answers it.
  g_object_ref(req);
  std::thread([r, req, sha = std::move(sha)] {
    auto got = r->gate.fetchShared(sha);
    postToMain([req, sha, got = std::move(got)] {
      if (!got) {
        base::logf("scheme-fetch %s…: %v", short12(sha), got.error());
        finishErr(req, 404, "cx-mail: fetch failed");
      } else {
        if (got->shared)
          base::logf("scheme-cache-hit %s… (%d bytes, single-flight)", short12(sha), got->data.size());
        else
          base::logf("scheme-fetch ok %s… (%d bytes, %s)", short12(sha), got->data.size(), got->ct);
        finishData(req, got->data, got->ct);
      }
      g_object_unref(req);
    });
  }).detach();
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* r = static_cast<ReaderPane*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (action == nullptr) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* u = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = u ? u : "";

  // An attachment chip: the page stays, the reader saves the attachment.
  if (startsWith(uri, "cx-mail://save/")) {
    webkit_policy_decision_ignore(decision);
    const std::string sha = uri.substr(std::string_view("cx-mail://save/").size());
    base::logf("decide-policy: Anhang speichern %s…", short12(sha));
    if (r->gate.shaAllowed(sha) && r->onSave) {
      // Not from inside the web view's signal: a dialog may open.
      postToMain([r, sha] {
        if (r->gate.shaAllowed(sha) && r->onSave) r->onSave(sha);
      });
    }
    return TRUE;
  }
  if (uri == "about:blank" || startsWith(uri, "cx-mail://")) return FALSE;
  if (startsWith(uri, "cx-action://")) {
    webkit_policy_decision_ignore(decision);
    base::logf("decide-policy: cx-action ignoriert uri=%s", uri);
    return TRUE;
  }
  if ((startsWith(uri, "https://") || startsWith(uri, "mailto:")) && webkit_navigation_action_is_user_gesture(action)) {
    webkit_policy_decision_ignore(decision);
    base::logf("decide-policy: extern %s -> AppInfoLaunchDefault", uri);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      base::logf("launch %s: %v", uri, err ? err->message : "unknown error");
      if (err) g_error_free(err);
    }
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  base::logf("decide-policy: blockiert type=%d uri=%s", static_cast<int>(type), uri);
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  base::logf("load-changed event=%d", static_cast<int>(event));
  auto* r = static_cast<ReaderPane*>(data);
  if (event == WEBKIT_LOAD_FINISHED && domCheckMode.load() && !r->domCheckDone.exchange(true) && r->onDOMCheck)
    r->onDOMCheck();
}

}  // namespace

ReaderPane::ReaderPane(PageHost& h) : host(h), gate(h) {
  g_type_ensure(WEBKIT_TYPE_NETWORK_SESSION);
  g_type_ensure(WEBKIT_TYPE_WEB_VIEW);
  builder_ = gtk_builder_new();
  GError* err = nullptr;
  GObject* obj = nullptr;
  if (gtk_builder_add_from_string(builder_, kReaderUI, -1, &err)) obj = gtk_builder_get_object(builder_, "view");
  if (err) g_error_free(err);
  if (obj == nullptr || !WEBKIT_IS_WEB_VIEW(obj)) base::fatalf("reader: builder returned no WebKitWebView");
  view_ = WEBKIT_WEB_VIEW(obj);

  WebKitNetworkSession* session = webkit_web_view_get_network_session(view_);
  if (session == nullptr || !webkit_network_session_is_ephemeral(session))
    base::fatalf("reader: network session not ephemeral");
  webkit_network_session_set_itp_enabled(session, FALSE);
  base::logf("reader: ephemeral NetworkSession aktiv (keine Disk-Artefakte)");

  webkit_web_context_register_uri_scheme(webkit_web_view_get_context(view_), "cx-mail", handleCXScheme, this, nullptr);
  base::logf("scheme cx-mail registriert (WebView-eigener WebContext)");

  const char* dc = std::getenv("TOVRA_DOMCHECK");
  domCheckMode = dc != nullptr && std::string_view(dc) == "1";
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(s, domCheckMode.load());
  webkit_settings_set_enable_javascript_markup(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_html5_local_storage(s, FALSE);
  webkit_settings_set_enable_html5_database(s, FALSE);
  // A mail is one static document: no GL compositing in the web process and
  // no caches kept for pages that will not come back. Both cost memory only.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view_), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);

  // The reader stays a light page under a dark desktop style, also where a
  // page leaves its background transparent.
  const GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(view_, &white);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "mail-read-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "Keine Mail geöffnet");
  adw_status_page_set_description(ADW_STATUS_PAGE(empty), "Eine Mail anklicken oder mit Enter öffnen.");
  gtk_widget_add_css_class(empty, "compact");
  stack_ = gtk_stack_new();
  gtk_widget_set_hexpand(stack_, TRUE);
  gtk_widget_set_vexpand(stack_, TRUE);
  gtk_stack_add_named(GTK_STACK(stack_), empty, "empty");
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "page");
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "empty");
}

void ReaderPane::show(const std::string& html, const std::string& msgID, std::map<std::string, std::string> shas) {
  gate.set(msgID, std::move(shas));
  blank_ = false;
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "page");
}

void ReaderPane::clear() {
  gate.clear();
  // The old page goes, so nothing of the mail stays in the web process; a view
  // that never showed a page loads nothing.
  if (!blank_) webkit_web_view_load_html(view_, "<html><body></body></html>", nullptr);
  blank_ = true;
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "empty");
}

void BlobGate::set(const std::string& msgID, std::map<std::string, std::string> shas) {
  std::scoped_lock lock(m_);
  msgID_ = msgID;
  shas_ = std::move(shas);
}

void BlobGate::clear() {
  std::scoped_lock lock(m_);
  msgID_.clear();
  shas_.clear();
}

bool BlobGate::idle() {
  std::scoped_lock lock(m_);
  return flights_.empty();
}

bool BlobGate::shaAllowed(const std::string& sha) {
  std::scoped_lock lock(m_);
  return !msgID_.empty() && shas_.contains(sha);
}

std::string BlobGate::mediaType(const std::string& sha) {
  std::scoped_lock lock(m_);
  auto it = shas_.find(sha);
  return it == shas_.end() ? std::string() : it->second;
}

base::Result<BlobGate::Fetched> BlobGate::fetchShared(const std::string& sha) {
  if (!shaAllowed(sha)) return base::failf("no open mail");
  const std::string ct = mediaType(sha);
  if (auto hit = host_.cachedBlob(sha)) return Fetched{std::move(*hit), ct, true};

  std::shared_ptr<flight> f;
  bool fetcher = false;
  {
    std::scoped_lock lock(m_);
    if (auto it = flights_.find(sha); it != flights_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<flight>();
      flights_.emplace(sha, f);
      fetcher = true;
    }
  }

  if (!fetcher) {
    std::unique_lock lock(f->m);
    f->cv.wait(lock, [&] { return f->done; });
    if (f->err) return base::fail(*f->err);
    // A copy of the flight's own bytes, not of the cache entry, which the cache
    // wipes when it drops it.
    return Fetched{f->data, ct, true};
  }

  auto got = host_.fetchBlob(sha);
  {
    std::scoped_lock lock(f->m);
    if (got) f->data = got->first;
    else f->err = got.error();
    f->done = true;
  }
  f->cv.notify_all();
  {
    std::scoped_lock lock(m_);
    if (auto it = flights_.find(sha); it != flights_.end() && it->second == f) flights_.erase(it);
  }
  if (!got) return base::fail(got.error());
  return Fetched{std::move(got->first), ct, false};
}

std::optional<base::Bytes> App::cachedBlob(const std::string& sha) {
  if (!cache) return std::nullopt;
  return cache->Get(sha);
}

void App::clearBlobCache() {
  if (cache) cache->Clear();
}

base::Result<std::pair<base::Bytes, std::string>> App::fetchBlob(const std::string& sha) {
  if (auto hit = cachedBlob(sha)) return std::pair{std::move(*hit), std::string()};
  // The attachment of a mail held: whether it came in chunks, and its media type.
  std::optional<core::Attachment> att;
  {
    std::scoped_lock lock(mu);
    for (const auto& m : st.mails) {
      for (const auto& at : m->Attachments)
        if (at.SHA256 == sha) att = at;
      if (att) break;
    }
  }
  if (!att) return base::failf("no attachment %s… in the mails held", short12(sha));
  const bool chunked = att->Chunked;
  std::string ct = core::MimeByName(att->Name);

  // One deadline for the whole fetch, every chunk included.
  const base::Context ctx = base::Context::background().withTimeout(kFetchDeadline).first;
  auto c = client();
  auto blob = c->Blob(ctx, sha);
  if (!blob) return base::fail(blob.error());
  if (!chunked) {
    if (cache) cache->Put(sha, *blob);
    return std::pair{std::move(*blob), std::move(ct)};
  }

  // The blob is the manifest of the chunks.
  auto doc = core::jsonread::parse(*blob);
  if (!doc) return base::failf("bad manifest: %v", doc.error());
  std::int64_t v = 0, size = 0;
  std::vector<std::string> chunks;
  core::jsonread::Reader r(*doc, "Manifest");
  r.get("v", v);
  r.get("size", size);
  r.get("chunks", chunks);
  if (auto rs = r.status(); !rs) return base::failf("bad manifest: %v", rs.error());
  if (v != 1) return base::failf("bad manifest: version %d", v);

  // Memory grows with what arrives, never with what the manifest claims.
  base::Bytes out;
  for (const auto& ch : chunks) {
    auto part = c->Blob(ctx, ch);
    if (!part) return base::failf("chunk %s…: %w", short12(ch), part.error());
    out.insert(out.end(), part->begin(), part->end());
  }
  if (static_cast<std::int64_t>(out.size()) != size)
    return base::failf("reassemble: %d von %d Bytes", out.size(), size);
  base::logf("reassemble ok: %d Scheiben, %d Bytes", chunks.size(), out.size());
  if (cache) cache->Put(sha, out);
  return std::pair{std::move(out), std::move(ct)};
}

}  // namespace app
