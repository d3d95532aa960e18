#pragma once
// The blob cache: recently served blob contents in memory, keyed by their
// SHA-256, bounded by entry count and total bytes. It holds mail content, so
// every entry it drops is overwritten with zeros first; it never touches disk.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "core/config.h"

namespace core {

class Cache {
 public:
  Cache(std::int64_t maxEntries, std::int64_t maxBytes) : maxEnt_(maxEntries), maxBytes_(maxBytes) {}
  ~Cache() { Clear(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A copy of the content, so a later eviction cannot change it under the
  // caller; a hit becomes the most recently used entry.
  std::optional<base::Bytes> Get(std::string_view sha);
  // Stores data as the most recently used entry, replacing one under the same
  // key. Content larger than the byte limit is not stored.
  void Put(std::string_view sha, base::Bytes data);
  void Clear();
  std::int64_t Len() const;

  std::int64_t maxEntries() const { return maxEnt_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  std::int64_t bytes() const;

  // Test hook: sees each dropped entry's buffer right after it was wiped and
  // before it is freed. Runs with the lock held; it must not call the cache.
  std::function<void(std::string_view sha, base::ByteView wiped)> onDrop;

 private:
  struct cacheEntry {
    std::string sha;
    base::Bytes data;
  };
  using List = std::list<cacheEntry>;

  void remove(List::iterator it);  // mu_ held
  void evictOldest();              // mu_ held

  mutable std::mutex mu_;
  const std::int64_t maxEnt_;
  const std::int64_t maxBytes_;
  std::int64_t bytes_ = 0;
  List ll_;  // front: most recently used
  std::unordered_map<std::string, List::iterator> items_;
};

// Limits from the configuration's CacheMB (32 when cfg is null or CacheMB is
// 0 or less): CacheMB MiB and 2·CacheMB entries, but at least 64 entries.
std::unique_ptr<Cache> NewCache(const Config* cfg);

}  // namespace core
