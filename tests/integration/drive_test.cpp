// The drive against a real tovra-relay on loopback: the shared interop file, the
// chunk boundary, releasing blobs, and a second device of the same account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "core/chunks.h"
#include "core/client.h"
#include "core/config.h"
#include "core/drive.h"
#include "cx1/crypto.h"
#include "tests/relay_harness.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;

base::Context ctx() {
  static auto c = base::Context::background().withTimeout(240s);
  return c.first;
}

const cx1::crypto::PrivateKey& aliceKey() {
  static const cx1::crypto::PrivateKey key = [] {
    auto k = core::LoadKeyFile(testdata::path("interop/keys/alice.pem"), "");
    if (!k) throw std::runtime_error(k.error().message());
    return *k;
  }();
  return key;
}

std::string errorText(const auto& r) { return r ? std::string("<no error>") : r.error().message(); }

std::string shaHex(base::ByteView b) { return base::hexEncode(cx1::crypto::Sha256(b)); }

class DriveRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.addAccount("alice", base::hexEncode(cx1::crypto::PublicBytes(aliceKey())), 1000, 10);
  }

  // A logged-in client, as each device of the account has its own.
  std::shared_ptr<core::Client> device() {
    core::Config cfg;
    cfg.Relay = relay.url();
    cfg.Name = "alice";
    auto c = core::NewClient(cfg, aliceKey());
    if (auto r = c->Auth(ctx()); !r) throw std::runtime_error("login: " + r.error().message());
    return c;
  }

  std::int64_t usedBytes(core::Client& c) {
    auto u = c.DriveUsage(ctx());
    if (!u) throw std::runtime_error("drive usage: " + u.error().message());
    return u->UsedBytes;
  }

  testrelay::Relay relay;
};

// The interop file was made by another implementation: its blobs, uploaded as
// they are, get the same digests from this relay, and the entry of the shared
// state document downloads to the original bytes.
TEST_F(DriveRelay, InteropFileDownloadsByteIdentical) {
  const auto& d = testdata::manifest().at("drive");
  auto c = device();
  std::vector<nlohmann::json> blobs(d.at("chunks").begin(), d.at("chunks").end());
  blobs.push_back(d.at("manifest"));
  blobs.push_back(d.at("negative_swapped_manifest"));
  for (const auto& b : blobs) {
    auto bytes = testdata::readBytes("interop/" + b.at("file").get<std::string>());
    auto sha = c->UploadBlobKind(ctx(), bytes, "drive");
    ASSERT_TRUE(sha) << sha.error().message();
    EXPECT_EQ(*sha, b.at("sha256").get<std::string>());
  }

  const std::string id = d.at("state_entry_id");
  auto state = testdata::readJson("interop/" + d.at("state_document").get<std::string>() + ".json");
  const auto& j = state.at("files").at(id);
  core::DriveEntry e;
  e.ID = j.at("id");
  e.Ts = j.at("ts");
  e.Name = j.at("name");
  e.Parent = j.at("parent");
  e.Kind = j.at("kind");
  e.Size = j.at("size");
  e.SizePlain = j.at("size_plain");
  e.Mime = j.at("mime");
  e.Msha = j.at("msha");
  ASSERT_EQ(e.Msha, d.at("manifest").at("sha256").get<std::string>());
  ASSERT_EQ(e.Size, d.at("entry_size").get<std::int64_t>());

  core::StateDoc doc = core::EmptyDoc();
  doc.Files[id] = e;
  std::mutex mu;
  std::vector<std::string> steps;
  auto data = core::DownloadFile(ctx(), *c, aliceKey(), doc, mu, id, [&](const std::string& s) { steps.push_back(s); });
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(steps, (std::vector<std::string>{"Scheibe 1/3…", "Scheibe 2/3…", "Scheibe 3/3…"}));
  EXPECT_EQ(static_cast<std::int64_t>(data->size()), d.at("plain_size").get<std::int64_t>());
  EXPECT_EQ(shaHex(*data), d.at("plain_sha256").get<std::string>());

  // The same chunks listed in another order must not open.
  doc.Files[id].Msha = d.at("negative_swapped_manifest").at("sha256");
  auto bad = core::DownloadFile(ctx(), *c, aliceKey(), doc, mu, id);
  EXPECT_EQ(errorText(bad), d.at("negative_swapped_manifest").at("expect").at("error_text").get<std::string>());
}

// Uploaded through one device, downloaded through another of the same account
// (which learns the entry from the state document), around the chunk boundary.
// Deleting the files releases every blob, so the drive is empty again.
TEST_F(DriveRelay, UploadOnOneDeviceDownloadOnAnotherThenRelease) {
  auto laptop = device();
  auto desktop = device();
  core::StateDoc doc = core::EmptyDoc();
  std::mutex mu;
  const std::size_t mib = core::ChunkSize;

  std::int64_t stored = 0;
  std::vector<std::pair<std::string, base::Bytes>> files;
  for (std::size_t plain : {mib - 74, mib - 73, mib - 72, std::size_t{0}}) {
    base::Bytes data = base::randomBytes(plain);
    auto e = core::UploadFile(ctx(), *laptop, aliceKey(), doc, mu, data, "f" + std::to_string(plain), "image/png", "");
    ASSERT_TRUE(e) << e.error().message();
    auto m = core::ParseManifest(*laptop->Blob(ctx(), e->Msha));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Chunks.size(), plain + 73 > mib ? 2u : 1u) << plain;
    stored += e->Size;
    files.emplace_back(e->ID, std::move(data));
  }
  EXPECT_EQ(usedBytes(*laptop), stored);

  core::StateDoc other = doc;  // as the state synchronisation hands it over
  std::mutex otherMu;
  for (const auto& [id, data] : files) {
    auto got = core::DownloadFile(ctx(), *desktop, aliceKey(), other, otherMu, id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data) << id;
  }

  const std::string firstManifest = doc.Files.at(files[0].first).Msha;
  for (const auto& [id, data] : files) ASSERT_TRUE(core::DeleteFile(ctx(), *desktop, other, otherMu, id));
  EXPECT_EQ(usedBytes(*laptop), 0);
  EXPECT_TRUE(other.LiveFiles().empty());
  EXPECT_FALSE(laptop->Blob(ctx(), firstManifest));
}

// A chunk that changed on the relay's disk is refused, not returned.
TEST_F(DriveRelay, ChunkChangedOnTheRelayIsRefused) {
  auto c = device();
  core::StateDoc doc = core::EmptyDoc();
  std::mutex mu;
  auto e = core::UploadFile(ctx(), *c, aliceKey(), doc, mu, base::randomBytes(core::ChunkSize), "x", "", "");
  ASSERT_TRUE(e) << e.error().message();
  auto m = core::ParseManifest(*c->Blob(ctx(), e->Msha));
  ASSERT_TRUE(m && m->Chunks.size() == 2u);

  // The relay keeps each blob as a file named by its digest, beside its database.
  std::string path;
  for (const auto& f : std::filesystem::recursive_directory_iterator(relay.dir()))
    if (f.is_regular_file() && f.path().filename() == m->Chunks[1]) path = f.path();
  ASSERT_FALSE(path.empty()) << "chunk file not found under " << relay.dir();
  std::string bytes = testrelay::readFileText(path);
  bytes[5] ^= 0x40;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  // The changed chunk no longer hashes to its name: refused before it is joined.
  auto got = core::DownloadFile(ctx(), *c, aliceKey(), doc, mu, e->ID);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(core::ErrBlobDigest)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("blob \"" + m->Chunks[1] + "\": content does not match its digest"))
      << got.error().message();
}

}  // namespace
