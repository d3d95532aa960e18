#include "core/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/encoding.h"
#include "base/format.h"
#include "core/jsonread.h"
#include "core/login.h"
#include "core/transport.h"

namespace core {
namespace {

// Idle handles kept for reuse; more than the app's usual number of concurrent
// relay calls would only hold sockets open.
constexpr std::size_t MaxIdleHandles = 4;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Transport errors name the request like Go's net/http does ("Get", "Post"), so
// they read the same as the relay's other clients'.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// host:port with an IPv6 host in brackets; nothing when the text is not of that form.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t from = 0, after = 0;
  if (hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    from = 1;
    after = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(from).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(after).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

// One exchange's state as libcurl's callbacks see it.
struct Exchange {
  const base::Context* ctx;
  std::size_t limit;
  base::Bytes body;
  bool cut = false;  // the body is longer than the limit; the transfer was stopped
  CURL* handle = nullptr;
  bool keepHead = false;  // on a cut, keep the first CutHead bytes for the caller
};

// Stops the transfer; a caller that asked for it keeps the answer's head.
std::size_t cutAt(Exchange* x, const char* p, std::size_t len) {
  x->cut = true;
  if (!x->keepHead) return 0;
  if (x->body.size() < CutHead) {
    x->body.insert(x->body.end(), p, p + std::min(len, CutHead - x->body.size()));
  } else {
    x->body.resize(CutHead);
    x->body.shrink_to_fit();
  }
  return 0;
}

std::size_t onData(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::size_t len = size * n;
  if (x->body.empty() && x->handle) {
    // One allocation for a body of announced length (a drive chunk is a
    // mebibyte); never more than the limit, whatever the server announces.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
      if (static_cast<std::uint64_t>(announced) > x->limit) return cutAt(x, p, len);
      x->body.reserve(static_cast<std::size_t>(announced));
    }
  }
  if (len > x->limit - x->body.size()) return cutAt(x, p, len);  // nothing beyond the limit is read
  x->body.insert(x->body.end(), p, p + len);
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->ctx->done() ? 1 : 0;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

base::Result<std::string> decodeToken(base::ByteView body) {
  auto doc = jsonread::parse(body);
  if (!doc) return base::fail(doc.error());
  std::string token;
  jsonread::Reader r(*doc, "authResponse");
  r.get("token", token);
  if (auto st = r.status(); !st) return base::fail(st.error());
  return token;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') out += '+';
    else if (unreserved(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

base::Result<std::optional<std::string>> ParseTorSocks(std::string_view setting) {
  auto s = base::trimSpace(setting);
  if (s.empty()) return std::optional<std::string>{};
  if (s.starts_with("socks5h://")) s.remove_prefix(10);
  if (s.starts_with("socks5://")) s.remove_prefix(9);
  auto hp = splitHostPort(s);
  if (!hp || hp->first.empty()) return base::fail(base::Error("expected host:port (e.g. 127.0.0.1:9050)"));
  const auto& [host, portText] = *hp;
  long port = 0;
  bool digits = !portText.empty() && std::all_of(portText.begin(), portText.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
  for (std::size_t i = 0; digits && i < portText.size() && port <= 65535; i++) port = port * 10 + (portText[i] - '0');
  if (!digits || port < 1 || port > 65535) return base::failf("invalid port %q", portText);
  std::string out = "socks5h://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return std::optional<std::string>(std::move(out));
}

std::string truncate(base::ByteView b, std::size_t n) {
  // The relay's text goes into error texts that are logged and shown: a line
  // break at its end is dropped, control characters inside are escaped.
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b = b.first(b.size() - 1);
  if (b.size() <= n) return base::escapeControls(base::asText(b));
  // Move the cut back to the start of a UTF-8 character it would split, so the
  // error text stays valid UTF-8 for the labels that show it.
  std::size_t cut = n;
  std::size_t j = n;
  while (j > 0 && n - j < 3 && (b[j] & 0xC0) == 0x80) j--;
  if (j < n && b[j] >= 0xC0) cut = j;
  return base::escapeControls(base::asText(b.first(cut))) + "\u2026";
}

// ---- transport ----

Client::Transport::Transport(std::string_view torSocks) {
  initCurlOnce();
  if (!base::trimSpace(torSocks).empty()) {
    auto p = ParseTorSocks(torSocks);
    if (!p) proxyErr_ = base::errorf("tor_socks %q ungültig: %w", torSocks, p.error());
    else if (*p) proxy_ = **p;
  }
  share_ = curl_share_init();
  if (share_) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::Transport::~Transport() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
  if (share_) curl_share_cleanup(share_);
}

void Client::Transport::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->shareLocks_.at(data).lock();
}

void Client::Transport::unlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->shareLocks_.at(data).unlock();
}

CURL* Client::Transport::acquire() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h && share_) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  return h;
}

void Client::Transport::release(CURL* h) {
  // Forget this request's options and buffers; the handle's live connections,
  // its share and its caches stay for the next request.
  curl_easy_reset(h);
  {
    std::lock_guard lock(poolMu_);
    if (idle_.size() < MaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

base::Result<HttpReply> Client::Transport::roundTrip(const base::Context& ctx, std::string_view method,
                                                     const std::string& url, const std::vector<std::string>& headers,
                                                     std::optional<base::ByteView> body, std::size_t limit,
                                                     bool keepHead) {
  auto failure = [&](const base::Error& e) {
    return base::fail(base::errorf("%s %q: %w", opName(method), url, e));
  };
  if (proxyErr_) return failure(*proxyErr_);
  if (auto e = ctx.err()) return failure(*e);

  // The earlier of the overall time-out and the caller's deadline.
  long timeoutMs = RequestTimeoutMs;
  bool ctxBound = false;
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
    if (left <= 0) return failure(base::Error(base::ErrDeadlineExceeded));
    if (left < timeoutMs) {
      timeoutMs = static_cast<long>(left);
      ctxBound = true;
    }
  }

  CURL* h = acquire();
  if (!h) return failure(base::Error("cannot create an HTTP handle"));

  Exchange x{&ctx, limit, {}, false, h, keepHead};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  for (const auto& line : headers) hdrs = curl_slist_append(hdrs, line.c_str());
  // No "Expect: 100-continue" round trip before uploads.
  hdrs = curl_slist_append(hdrs, "Expect:");
  const std::string verb(method);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Always set: an explicit value (also "") keeps libcurl from reading proxies
  // from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
  // Likewise for the exemption list: NO_PROXY in the environment must not route
  // around the Tor proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Paths are sent as built; a name like ".." must not be folded away.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (body) {
    // A null pointer would make libcurl read the body from its default callback.
    const char* data = body->empty() ? "" : reinterpret_cast<const char*>(body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  release(h);
  curl_slist_free_all(hdrs);

  // A body cut at the limit is not the answer: a blob would "arrive" truncated.
  if (rc == CURLE_WRITE_ERROR && x.cut && keepHead) return HttpReply{status, std::move(x.body), true};
  if (rc == CURLE_WRITE_ERROR && x.cut)
    return failure(base::errorf("%w: more than %d bytes", ErrBodyTooLarge, limit));
  if (rc == CURLE_OK) return HttpReply{status, std::move(x.body)};
  if (rc == CURLE_ABORTED_BY_CALLBACK) return failure(ctx.err().value_or(base::Error(base::ErrCanceled)));
  if (rc == CURLE_OPERATION_TIMEDOUT && (ctxBound || ctx.done()))
    return failure(ctx.err().value_or(base::Error(base::ErrDeadlineExceeded)));
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PROXY:
      return failure(base::Error(std::move(text), {&ErrUnreachable}));
    default:
      return failure(base::Error(std::move(text)));
  }
}

// ---- client ----

Client::Client(const Config& cfg, const cx1::crypto::PrivateKey& key)
    : Base(cfg.Relay), Account(cfg.Name), priv_(key), hc_(std::make_unique<Transport>(cfg.TorSocks)) {}

Client::~Client() = default;

std::string Client::getToken() const {
  std::lock_guard lock(tokenMu_);
  return token_;
}

base::Status Client::Auth(const base::Context& ctx) {
  auto body = LoginBody(Account, priv_);
  if (!body) return base::fail(body.error());
  auto r = hc_->roundTrip(ctx, "POST", Base + "/v1/auth", {"Content-Type: application/json"},
                          base::asBytes(*body), MaxSmallBody);
  if (!r) return base::failf("auth: %w", r.error());
  if (r->status != 200) return base::failf("auth failed (%d): %s", r->status, truncate(r->body, 160));
  auto token = decodeToken(r->body);
  if (!token || token->empty()) return base::fail(base::Error("auth: no token in response"));
  std::lock_guard lock(tokenMu_);
  token_ = std::move(*token);
  return {};
}

base::Result<base::Bytes> Client::do_(const base::Context& ctx, std::string_view method, std::string_view path,
                                      std::optional<base::ByteView> body, bool* cut) {
  const std::string url = Base + std::string(path);
  auto attempt = [&] {
    std::vector<std::string> headers{"Authorization: Bearer " + getToken()};
    if (body) headers.emplace_back("Content-Type: application/json");
    return hc_->roundTrip(ctx, method, url, headers, body, MaxWrappedBody, cut != nullptr);
  };
  auto r = attempt();
  if (!r) return base::fail(r.error());
  if (r->status == 401) {
    if (auto st = Auth(ctx); !st) return base::fail(st.error());
    r = attempt();
    if (!r) return base::fail(r.error());
  }
  if (r->status >= 200 && r->status <= 299) {
    if (cut) *cut = r->cut;
    return std::move(r->body);
  }
  std::string msg = base::format("%s %s: %d %s", method, path, r->status, truncate(r->body, 160));
  if (r->status == 409) return base::fail(base::Error(std::move(msg), {&ErrVersionConflict}));
  return base::fail(base::Error(std::move(msg)));
}

base::Result<std::string> Client::uploadBlobPath(const base::Context& ctx, base::ByteView data,
                                                 std::string_view path) {
  auto r = hc_->roundTrip(ctx, "POST", Base + std::string(path),
                          {"Authorization: Bearer " + getToken(), "Content-Type: application/octet-stream"}, data,
                          MaxSmallBody);
  if (!r) return base::failf("blob upload: %w", r.error());
  if (r->status != 200) return base::failf("blob upload (%d): %s", r->status, truncate(r->body, 160));
  std::string sha;
  auto doc = jsonread::parse(r->body);
  if (doc) {
    jsonread::Reader rd(*doc, "blobResponse");
    rd.get("sha256_hex", sha);
    if (!rd.ok()) sha.clear();
  }
  if (sha.empty()) return base::failf("blob upload: bad response %s", truncate(r->body, 120));
  return sha;
}

base::Result<std::string> Client::UploadBlob(const base::Context& ctx, base::ByteView data) {
  return uploadBlobPath(ctx, data, "/v1/blob");
}

base::Result<std::string> Client::UploadBlobKind(const base::Context& ctx, base::ByteView data,
                                                 std::string_view kind) {
  return uploadBlobPath(ctx, data, "/v1/blob?kind=" + escapeQuery(kind));
}

base::Result<base::Bytes> Client::Blob(const base::Context& ctx, std::string_view sha) {
  // Identifiers come from manifests and envelopes; escaping keeps a hostile one
  // inside its path segment.
  auto data = do_(ctx, "GET", "/v1/blob/" + escapePathSegment(sha));
  if (!data) return data;
  // A blob is named by its digest: bytes that do not hash to it (cut short,
  // swapped, altered) are not that blob and are never handed on.
  const std::string got = base::hexEncode(cx1::crypto::Sha256(*data));
  bool same = got.size() == sha.size();
  for (std::size_t i = 0; same && i < got.size(); i++)
    same = got[i] == std::tolower(static_cast<unsigned char>(sha[i]));
  if (!same)
    return base::fail(base::Error(base::format("blob %q: content does not match its digest (%d bytes, sha256 %s)",
                                               truncate(base::asBytes(sha), 64), data->size(), got),
                                  {&ErrBlobDigest}));
  return data;
}

std::shared_ptr<Client> NewClient(const Config& cfg, const cx1::crypto::PrivateKey& key) {
  return std::make_shared<Client>(cfg, key);
}

std::string artLabel(std::string_view art) {
  if (art == "fee") return " Porto";
  if (art == "topup") return "⚡ Aufladung";
  if (art == "refund") return "↩ Erstattung";
  if (art == "signup") return "🔑 Porto-Vorschuss";
  if (art == "withdraw") return "⬇ Auszahlung";
  if (art == "drive") return "💾 Speicher";
  return std::string(art);
}

}  // namespace core
