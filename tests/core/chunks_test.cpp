/*
 * Splits data into pieces of at most ChunkSize bytes, checks when splitting is needed, and encodes
 * and parses the JSON manifest that lists a blob's size and its chunk digests. SplitChunks returns
 * views into the caller's buffer, not copies, so the pieces are only valid while that buffer
 * lives. ManifestBytes writes compact JSON with the keys in a fixed order, and parsing it again
 * gives back the same bytes, checked against shared interop vectors.
 */
#include "core/chunks.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"

namespace {

TEST(Chunks, NeedsChunkingAboveOneMiB) {
  EXPECT_FALSE(core::NeedsChunking(0));
  // The bound is inclusive: 1048576 bytes fit in one chunk, and one byte more needs two.
  EXPECT_FALSE(core::NeedsChunking(1048576));
  EXPECT_TRUE(core::NeedsChunking(1048577));
}

TEST(Chunks, SplitGivesViewsOfAtMostOneMiB) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {1048576, {1048576}},
      {1048577, {1048576, 1}},
      {3145728, {1048576, 1048576, 1048576}},
  };
  // For example, 1048577 bytes give one full chunk and a one-byte tail, and 0 bytes give no pieces
  // at all.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    base::Bytes data(tc.size);
    auto pieces = core::SplitChunks(data);
    ASSERT_EQ(pieces.size(), tc.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); i++) {
      EXPECT_EQ(pieces[i].size(), tc.pieces[i]);
      // Piece i must start exactly i*ChunkSize bytes into the same buffer.
      EXPECT_EQ(pieces[i].data(), data.data() + i * core::ChunkSize);  // a view, not a copy
    }
  }
}

TEST(Manifest, EncodesCompactlyInKeyOrder) {
  const std::string a(64, 'a'), b(64, 'b');
  // The fields are v, size and chunks, and they come out in that order with no spaces.
  auto text = core::ManifestBytes({1, 1048577, {a, b}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({"v":1,"size":1048577,"chunks":[")" + a + R"(",")" + b + R"("]})");
}

TEST(Manifest, InteropDriveManifestRoundTrips) {
  const auto& d = testdata::manifest()["drive"];
  const std::string json = testdata::readText("interop/" + d["manifest"]["file"].get<std::string>());
  EXPECT_EQ(json, d["manifest"]["json"].get<std::string>());
  auto m = core::ParseManifest(base::asBytes(json));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->V, 1);
  EXPECT_EQ(m->Size, d["blob_size"].get<std::int64_t>());
  ASSERT_EQ(m->Chunks.size(), d["chunks"].size());
  for (std::size_t i = 0; i < m->Chunks.size(); i++) EXPECT_EQ(m->Chunks[i], d["chunks"][i]["sha256"]);
  // Our encoder writes the same bytes as the independent implementation.
  auto again = core::ManifestBytes(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, json);
}

// Only a well-formed but invalid manifest gets the fixed German refusal. Broken JSON or wrong
// field types instead surface the decoder's own message, which must not be empty.
TEST(Manifest, ParseRefusesWhatIsNotAVersionOneManifest) {
  const std::string bad = "ungültiges Manifest";
  struct Case {
    std::string json;
    std::string want;  // "" for "some decoder message other than the refusal"
  } cases[] = {
      {R"({"v":2,"size":5,"chunks":["a"]})", bad},
      {R"({"size":5,"chunks":["a"]})", bad},
      {R"({"v":1,"size":0,"chunks":["a"]})", bad},
      {R"({"v":1,"size":-3,"chunks":["a"]})", bad},
      {R"({"v":1,"size":5,"chunks":[]})", bad},
      {R"({"v":1,"size":5})", bad},
      {"not json", ""},
      {R"({"v":1,"size":5,"chunks":"a"})", ""},
      {R"({"v":1,"size":"5","chunks":["a"]})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto m = core::ParseManifest(base::asBytes(tc.json));
    ASSERT_FALSE(m);
    if (tc.want.empty()) {
      EXPECT_NE(m.error().message(), bad);
      EXPECT_FALSE(m.error().message().empty());
    } else {
      EXPECT_EQ(m.error().message(), tc.want);
    }
  }
  // Unknown keys such as "extra" are ignored; they do not cause a refusal.
  auto ok = core::ParseManifest(base::asBytes(R"({"v":1,"size":5,"chunks":["a"],"extra":true})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (core::Manifest{1, 5, {"a"}}));
}

}  // namespace
