/*
 * Keeps recently used blob contents in a list ordered newest to oldest, with a map from each
 * digest to its list node. Every public method holds the mutex. Every drop, whether a replacement,
 * an eviction or Clear, passes through remove, which wipes the bytes and calls onDrop before the
 * entry is freed.
 */
#include "core/cache.h"

#include <algorithm>
#include <limits>

#include "base/secure.h"

namespace core {

std::optional<base::Bytes> Cache::Get(std::string_view sha) {
  std::lock_guard lock(mu_);
  auto it = items_.find(std::string(sha));
  if (it == items_.end()) return std::nullopt;
  // splice relinks the node to the front without invalidating the iterator stored in items_.
  ll_.splice(ll_.begin(), ll_, it->second);
  return it->second->data;
}

void Cache::Put(std::string_view sha, base::Bytes data) {
  std::lock_guard lock(mu_);
  std::string key(sha);
  // An old entry under the same key is dropped first, so its bytes are not counted twice.
  if (auto it = items_.find(key); it != items_.end()) remove(it->second);
  if (static_cast<std::int64_t>(data.size()) > maxBytes_) {
    // Not kept, but it held mail content all the same.
    base::wipe(data);
    return;
  }
  bytes_ += static_cast<std::int64_t>(data.size());
  ll_.push_front(cacheEntry{key, std::move(data)});
  items_.emplace(std::move(key), ll_.begin());
  while (static_cast<std::int64_t>(ll_.size()) > maxEnt_ || bytes_ > maxBytes_) evictOldest();
}

void Cache::Clear() {
  std::lock_guard lock(mu_);
  while (!ll_.empty()) evictOldest();
}

std::int64_t Cache::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(ll_.size());
}

std::int64_t Cache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Cache::remove(List::iterator it) {
  base::wipe(it->data);
  if (onDrop) onDrop(it->sha, it->data);
  bytes_ -= static_cast<std::int64_t>(it->data.size());
  // The map entry goes first because its key is read through it->sha, which the list erase frees.
  items_.erase(it->sha);
  ll_.erase(it);
}

void Cache::evictOldest() {
  if (ll_.empty()) return;
  remove(std::prev(ll_.end()));
}

std::unique_ptr<Cache> NewCache(const Config* cfg) {
  // Example: CacheMB 0 gives 32 MiB and max(64, 64) = 64 entries; CacheMB 100 gives 104857600
  // bytes and 200 entries.
  std::int64_t mb = cfg && cfg->CacheMB > 0 ? cfg->CacheMB : 32;
  // An absurd setting must not overflow the byte limit; it just means "no limit".
  mb = std::min<std::int64_t>(mb, std::numeric_limits<std::int64_t>::max() / 1048576);
  return std::make_unique<Cache>(std::max<std::int64_t>(64, 2 * mb), mb * 1048576);
}

}  // namespace core
