#pragma once
// Internal to the relay client (client.cpp, api.cpp): the HTTP transport behind
// every relay request, and the URL escaping the endpoints need.
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "core/client.h"

namespace core {

// Response bodies are read up to these sizes; a longer one fails the request
// (ErrBodyTooLarge).
inline constexpr std::size_t MaxWrappedBody = std::size_t{64} << 20;
inline constexpr std::size_t MaxSmallBody = std::size_t{1} << 20;

// Every request's overall time-out: connecting, sending and reading the body.
inline constexpr long RequestTimeoutMs = 45000;

struct HttpReply {
  long status = 0;
  base::Bytes body;
  // Only when the caller asked to keep the head of an answer over the limit:
  // body holds its first bytes (at most CutHead), never the whole answer.
  bool cut = false;
};

// How much of an answer over the limit a caller that asked for it may see.
inline constexpr std::size_t CutHead = 4096;

struct Client::Transport {
  // A blank setting means direct connections; an invalid one makes every request
  // fail before anything is sent.
  explicit Transport(std::string_view torSocks);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One HTTP exchange, no retries, no redirects. Headers are "Name: value"
  // lines. Failures read like `Get "URL": detail`; when the context ended, the
  // detail is its error and keeps its kind.
  base::Result<HttpReply> roundTrip(const base::Context& ctx, std::string_view method, const std::string& url,
                                    const std::vector<std::string>& headers,
                                    std::optional<base::ByteView> body, std::size_t limit, bool keepHead = false);

 private:
  CURL* acquire();
  void release(CURL* h);

  std::string proxy_;                   // "" for direct connections
  std::optional<base::Error> proxyErr_;  // set for an unusable Tor setting
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;

  // Idle easy handles. Each keeps its own connection cache, so a handle taken by
  // any thread reuses the connections of earlier requests; libcurl's shared
  // connection cache is not safe across threads in the versions we build on.
  std::mutex poolMu_;
  std::vector<CURL*> idle_;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockShare(CURL*, curl_lock_data data, void* self);
};

// Percent-encoding of a name as one path segment ("/", "?", ";" and "," are
// escaped, so the name cannot leave its segment).
std::string escapePathSegment(std::string_view s);
// Percent-encoding of a query value; a space becomes "+".
std::string escapeQuery(std::string_view s);

}  // namespace core
