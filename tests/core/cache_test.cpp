// The blob cache: limits from the configuration, LRU order, the byte bound and
// the wiping of every dropped entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/cache.h"

namespace {

std::string key(int i) { return "sha-" + std::to_string(i); }
base::Bytes blob(std::size_t n, std::uint8_t fill = 0xAB) { return base::Bytes(n, fill); }

// Records every dropped entry as the cache hands it over after wiping.
struct Drops {
  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
  bool allZero = true;
  void attach(core::Cache& c) {
    c.onDrop = [this](std::string_view sha, base::ByteView data) {
      keys.emplace_back(sha);
      sizes.push_back(data.size());
      allZero = allZero && std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
    };
  }
};

TEST(Cache, LimitsFromConfig) {
  struct Case {
    const char* name;
    bool haveCfg;
    std::int64_t cacheMB, wantEnt, wantBytes;
  };
  const Case cases[] = {
      {"no configuration", false, 0, 64, 32LL << 20}, {"zero", true, 0, 64, 32LL << 20},
      {"negative", true, -5, 64, 32LL << 20},         {"10", true, 10, 64, 10LL << 20},
      {"40", true, 40, 80, 40LL << 20},              {"64", true, 64, 128, 64LL << 20},
      {"100", true, 100, 200, 100LL << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg;
    cfg.CacheMB = c.cacheMB;
    auto cache = core::NewCache(c.haveCfg ? &cfg : nullptr);
    EXPECT_EQ(cache->maxEntries(), c.wantEnt);
    EXPECT_EQ(cache->maxBytes(), c.wantBytes);
    EXPECT_EQ(cache->Len(), 0);
  }
}

TEST(Cache, EntryBoundEvictsLeastRecentlyUsed) {
  Drops drops;
  auto cache = core::NewCache(nullptr);
  drops.attach(*cache);
  for (int i = 0; i < 64; i++) cache->Put(key(i), blob(10));
  EXPECT_EQ(cache->Len(), 64);
  EXPECT_TRUE(drops.keys.empty());

  // Touching the oldest saves it; the next oldest goes instead.
  ASSERT_TRUE(cache->Get(key(0)).has_value());
  cache->Put(key(64), blob(10));
  EXPECT_EQ(cache->Len(), 64);
  EXPECT_EQ(drops.keys, std::vector<std::string>{key(1)});
  EXPECT_TRUE(cache->Get(key(0)).has_value());
  EXPECT_FALSE(cache->Get(key(1)).has_value());

  cache->Put(key(65), blob(10));
  EXPECT_EQ(drops.keys, (std::vector<std::string>{key(1), key(2)}));
  EXPECT_TRUE(drops.allZero);
  EXPECT_EQ(cache->bytes(), 640);
  cache->onDrop = nullptr;
}

TEST(Cache, ByteBound) {
  Drops drops;
  core::Cache cache(10, 100);
  drops.attach(cache);
  cache.Put("a", blob(40));
  cache.Put("b", blob(40));
  cache.Put("c", blob(30));  // 110 bytes: "a" must go
  EXPECT_EQ(drops.keys, std::vector<std::string>{"a"});
  EXPECT_EQ(cache.bytes(), 70);

  // Replacing counts only the new length and wipes the old content.
  cache.Put("b", blob(5, 0x01));
  EXPECT_EQ(cache.bytes(), 35);
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_EQ(drops.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(drops.sizes.back(), 40u);
  EXPECT_EQ(*cache.Get("b"), blob(5, 0x01));

  // One byte too large: nothing stored, and the old entry under the key is gone.
  cache.Put("b", blob(101));
  EXPECT_FALSE(cache.Get("b").has_value());
  EXPECT_EQ(cache.Len(), 1);
  EXPECT_EQ(cache.bytes(), 30);

  // Exactly the limit: everything else is evicted, the new entry stays.
  cache.Put("big", blob(100));
  EXPECT_EQ(cache.Len(), 1);
  EXPECT_EQ(cache.bytes(), 100);
  EXPECT_TRUE(cache.Get("big").has_value());
  EXPECT_FALSE(cache.Get("c").has_value());
  EXPECT_TRUE(drops.allZero);
  cache.onDrop = nullptr;
}

TEST(Cache, ClearWipesAndGetReturnsIndependentCopy) {
  Drops drops;
  core::Cache cache(10, 1000);
  drops.attach(cache);
  cache.Put("x", blob(50, 0x5A));
  cache.Put("y", blob(60, 0x6B));
  auto held = cache.Get("x");
  ASSERT_TRUE(held.has_value());

  cache.Clear();
  EXPECT_EQ(cache.Len(), 0);
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_FALSE(cache.Get("x").has_value());
  EXPECT_FALSE(cache.Get("y").has_value());
  // Least recently used first: the Get made "x" the newest.
  EXPECT_EQ(drops.keys, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(drops.sizes, (std::vector<std::size_t>{60, 50}));  // the real contents, now zero
  EXPECT_TRUE(drops.allZero);
  // What a caller got before stays intact.
  EXPECT_EQ(*held, blob(50, 0x5A));
  cache.onDrop = nullptr;
}

TEST(Cache, MissChangesNothing) {
  Drops drops;
  core::Cache cache(2, 100);
  drops.attach(cache);
  cache.Put("a", blob(1));
  cache.Put("b", blob(1));
  EXPECT_FALSE(cache.Get("zzz").has_value());
  cache.Put("c", blob(1));  // "a" is still the oldest
  EXPECT_EQ(drops.keys, std::vector<std::string>{"a"});
  EXPECT_EQ(cache.Len(), 2);
  cache.onDrop = nullptr;
}

TEST(Cache, ConcurrentUseKeepsBounds) {
  core::Cache cache(16, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; i++) {
        cache.Put(key((t * 7 + i) % 40), blob(static_cast<std::size_t>(1 + (i % 300))));
        cache.Get(key(i % 40));
        if (i % 500 == 0) cache.Len();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.Len(), 16);
  EXPECT_LE(cache.bytes(), 4096);
  std::int64_t sum = 0;
  for (int i = 0; i < 40; i++) {
    if (auto b = cache.Get(key(i))) sum += static_cast<std::int64_t>(b->size());
  }
  EXPECT_EQ(sum, cache.bytes());
}

}  // namespace
