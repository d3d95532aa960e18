// The drive operations against an in-memory blob store that speaks the relay's
// blob endpoints, so every request and every stored byte can be inspected.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/drive.h"
#include "cx1/crypto.h"
#include "tests/core/relay_fakes.h"

namespace {

using fakes::bg;
using fakes::errorText;
using fakes::Reply;
using fakes::Seen;

const std::string kAead = "crypto: aead open failed (wrong key or tampered ciphertext)";

std::string shaHex(std::string_view b) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(b))); }

base::Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

// Blob upload, fetch and release as the relay answers them, with switches to make
// one numbered upload or release fail.
class BlobStore {
 public:
  Reply handle(const Seen& s) {
    std::lock_guard lock(mu);
    if (s.method == "POST" && s.target == "/v1/auth") return {200, R"({"token":"tok"})"};
    if (s.method == "POST" && s.target.starts_with("/v1/blob")) {
      if (++uploads == failUpload) return {413, "drive quota exceeded"};
      std::string sha = shaHex(s.body);
      blobs[sha] = s.body;
      return {200, R"({"sha256_hex":")" + sha + R"("})"};
    }
    if (s.method == "GET" && s.target.starts_with("/v1/blob/")) {
      auto it = blobs.find(s.target.substr(9));
      if (it == blobs.end()) return {404, "no such blob"};
      return {200, it->second};
    }
    if (s.method == "DELETE" && s.target == "/v1/blob") {
      if (++deletes == failDelete) return {500, "disk trouble"};
      auto sha = nlohmann::json::parse(s.body).at("sha").get<std::string>();
      if (blobs.erase(sha) == 0) return {404, "no such drive blob for this account"};
      return {200, "{}"};
    }
    return {500, "unexpected request"};
  }

  std::mutex mu;
  std::map<std::string, std::string> blobs;
  int uploads = 0, failUpload = 0;
  int deletes = 0, failDelete = 0;
};

class Drive : public ::testing::Test {
 protected:
  Drive() : srv([this](const Seen& s) { return store.handle(s); }), c(fakes::client(srv.url())) {
    if (!c->Auth(bg())) throw std::runtime_error("test login failed");
  }

  // The requests after the login.
  std::vector<Seen> requests() const {
    auto all = srv.requests();
    return {all.begin() + 1, all.end()};
  }
  std::size_t requestCount() const { return srv.requests().size() - 1; }

  base::Result<core::DriveEntry> upload(base::ByteView data, const std::string& name = "a.bin",
                                        const std::string& parent = "", const core::ProgressFunc& p = {}) {
    return core::UploadFile(bg(), *c, fakes::aliceKey(), doc, mu, data, name, "application/octet-stream", parent,
                            p);
  }
  base::Result<base::Bytes> download(const std::string& id) {
    return core::DownloadFile(bg(), *c, fakes::aliceKey(), doc, mu, id);
  }
  base::Status remove(const std::string& id) { return core::DeleteFile(bg(), *c, doc, mu, id); }

  std::string stored(const std::string& sha) {
    std::lock_guard lock(store.mu);
    return store.blobs.at(sha);
  }
  void storeRaw(const std::string& sha, std::string bytes) {
    std::lock_guard lock(store.mu);
    store.blobs[sha] = std::move(bytes);
  }
  // A file entry pointing at a manifest that the store holds under a made-up name.
  std::string entryWithManifest(const std::string& manifestJson) {
    const std::string msha = shaHex(manifestJson);
    storeRaw(msha, manifestJson);
    core::DriveEntry e;
    e.ID = core::newDriveId();
    e.Kind = "f";
    e.Name = "x";
    e.Msha = msha;
    doc.SaveFile(e);
    return e.ID;
  }

  BlobStore store;
  fakes::ScriptedServer srv;
  std::unique_ptr<core::Client> c;
  core::StateDoc doc = core::EmptyDoc();
  std::mutex mu;
};

TEST(DriveId, IsSixteenLowercaseHexDigitsAndFresh) {
  const std::string a = core::newDriveId(), b = core::newDriveId();
  ASSERT_EQ(a.size(), 16u);
  for (char ch : a) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << a;
  EXPECT_NE(a, b);
}

// Plain sizes whose drive blob is one byte under, exactly at and one byte over
// 1 MiB: one, one and two chunks, always with a manifest.
TEST_F(Drive, ChunkBoundaryRoundTripsWithManifestAndEntry) {
  struct Case {
    std::size_t plain;
    std::size_t chunks;
  };
  const std::size_t mib = core::ChunkSize;
  for (auto [plainSize, nChunks] : {Case{mib - 74, 1}, Case{mib - 73, 1}, Case{mib - 72, 2}}) {
    SCOPED_TRACE(plainSize);
    const std::size_t before = requestCount();
    const auto data = pattern(plainSize);
    auto e = upload(data, "datei.bin", "parent0123456789");
    ASSERT_TRUE(e) << e.error().message();

    auto reqs = requests();
    ASSERT_EQ(reqs.size() - before, nChunks + 1);
    std::vector<std::string> chunkShas;
    std::size_t joined = 0;
    for (std::size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].target, "/v1/blob?kind=drive");
      if (i + 1 < reqs.size()) {
        EXPECT_LE(reqs[i].body.size(), mib);
        joined += reqs[i].body.size();
        chunkShas.push_back(shaHex(reqs[i].body));
      }
    }
    EXPECT_EQ(joined, plainSize + 73);
    EXPECT_EQ(reqs[before].body.size(), std::min(plainSize + 73, mib));

    // The manifest is the last upload and the entry refers to it by digest.
    const std::string manifest = reqs.back().body;
    nlohmann::json chunksJson = chunkShas;
    EXPECT_EQ(manifest,
              R"({"v":1,"size":)" + std::to_string(plainSize + 73) + R"(,"chunks":)" + chunksJson.dump() + "}");
    EXPECT_EQ(e->Msha, shaHex(manifest));
    EXPECT_EQ(e->Kind, "f");
    EXPECT_EQ(e->Name, "datei.bin");
    EXPECT_EQ(e->Parent, "parent0123456789");
    EXPECT_EQ(e->Mime, "application/octet-stream");
    EXPECT_EQ(e->SizePlain, static_cast<std::int64_t>(plainSize));
    EXPECT_EQ(e->Size, static_cast<std::int64_t>(plainSize + 73 + manifest.size()));
    EXPECT_EQ(e->Gone, 0);
    EXPECT_GT(e->Ts, 0);
    ASSERT_TRUE(doc.Files.contains(e->ID));
    EXPECT_EQ(doc.Files.at(e->ID), *e);

    auto back = download(e->ID);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == data);
  }
}

// The stored bytes are the ephemeral key and a sealed box for the account's own
// key, with no associated data: independent of DownloadFile, they open with it.
TEST_F(Drive, StoredBlobIsEncryptedForTheOwnKey) {
  const auto data = base::toBytes("geheimer Inhalt, nicht für das Relay");
  auto e = upload(data);
  ASSERT_TRUE(e) << e.error().message();
  auto m = core::ParseManifest(base::asBytes(stored(e->Msha)));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Chunks.size(), 1u);
  const std::string blob = stored(m->Chunks[0]);
  ASSERT_EQ(blob.size(), data.size() + 73);
  EXPECT_EQ(blob.find("geheimer"), std::string::npos);
  const auto view = base::asBytes(blob);
  auto opened = cx1::crypto::DecryptForRecipient(fakes::aliceKey(), view.first(33), view.subspan(33), {});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(*opened == data);
  auto other = cx1::crypto::DecryptForRecipient(cx1::crypto::PrivateKey::Generate(), view.first(33),
                                                view.subspan(33), {});
  EXPECT_FALSE(other);
}

TEST_F(Drive, EmptyFileIsOneChunkAndComesBackEmpty) {
  std::vector<std::string> progress;
  auto e = upload({}, "leer.txt", "", [&](const std::string& t) { progress.push_back(t); });
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(progress, (std::vector<std::string>{"„leer.txt“: Scheibe 1/1…", "„leer.txt“: Manifest…"}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body.size(), 73u);
  EXPECT_EQ(e->SizePlain, 0);
  auto back = download(e->ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
}

TEST_F(Drive, ThreeChunkUploadReportsEachChunkThenTheManifest) {
  std::vector<std::string> progress;
  const auto data = pattern(2 * core::ChunkSize + 10);
  auto e = upload(data, "Bericht \"Q3\".pdf", "", [&](const std::string& t) { progress.push_back(t); });
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(progress, (std::vector<std::string>{"„Bericht \"Q3\".pdf“: Scheibe 1/3…",
                                                "„Bericht \"Q3\".pdf“: Scheibe 2/3…",
                                                "„Bericht \"Q3\".pdf“: Scheibe 3/3…",
                                                "„Bericht \"Q3\".pdf“: Manifest…"}));
  auto back = download(e->ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
}

TEST_F(Drive, SameNameTwiceGivesTwoEntries) {
  auto a = upload(base::toBytes("eins"), "doppelt.txt");
  auto b = upload(base::toBytes("zwei"), "doppelt.txt");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(doc.LiveFiles().size(), 2u);
}

// A failed upload names its step, leaves the document alone and takes back the
// chunks it had uploaded, so they do not count against the quota for good.
TEST_F(Drive, FailedUploadsNameTheStepLeaveTheDocumentAndReleaseTheirChunks) {
  const auto empty = doc;
  const auto data = pattern(core::ChunkSize + 100);  // two chunks
  auto stored = [&] {
    std::lock_guard lock(store.mu);
    return store.blobs.size();
  };

  store.failUpload = 2;
  auto e = upload(data, "x\"y.bin");
  EXPECT_EQ(errorText(e), "drive upload \"x\\\"y.bin\" #2: blob upload (413): drive quota exceeded");
  EXPECT_EQ(doc, empty);
  EXPECT_EQ(stored(), 0u);

  store.uploads = 0;
  store.failUpload = 3;  // the manifest
  e = upload(data, "x.bin");
  EXPECT_EQ(errorText(e), "drive manifest \"x.bin\": blob upload (413): drive quota exceeded");
  EXPECT_EQ(doc, empty);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(Drive, ChangedChunkIsRefusedAndReorderedChunksFailToDecrypt) {
  const auto data = pattern(core::ChunkSize + 500);
  auto e = upload(data);
  ASSERT_TRUE(e);
  auto m = core::ParseManifest(base::asBytes(stored(e->Msha)));
  ASSERT_TRUE(m);
  const std::string original = stored(m->Chunks[1]);
  std::string chunk = original;
  chunk[chunk.size() / 2] ^= 0x01;
  storeRaw(m->Chunks[1], chunk);
  // The changed chunk no longer hashes to its name: refused before anything is
  // joined or decrypted.
  auto back = download(e->ID);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().is(core::ErrBlobDigest)) << back.error().message();

  // Chunks listed in the wrong order fail too, each intact under its name; the bytes then in front need not
  // even be a valid ephemeral key, so only the context is fixed.
  storeRaw(m->Chunks[1], original);
  std::swap(m->Chunks[0], m->Chunks[1]);
  const std::string id = entryWithManifest(*core::ManifestBytes(*m));
  EXPECT_TRUE(errorText(download(id)).starts_with("drive decrypt: crypto: ")) << errorText(download(id));
}

TEST_F(Drive, DownloadRefusesWhatIsNotALiveFile) {
  EXPECT_EQ(errorText(download("0000000000000000")), "Datei nicht gefunden");
  auto folder = core::Mkdir(doc, "Ordner", "");
  EXPECT_EQ(errorText(download(folder.ID)), "Eintrag ist keine Datei");
  core::DriveEntry noRef;
  noRef.ID = "1111111111111111";
  noRef.Kind = "f";
  doc.SaveFile(noRef);
  EXPECT_EQ(errorText(download(noRef.ID)), "Eintrag ist keine Datei");
  auto e = upload(base::toBytes("weg"));
  ASSERT_TRUE(e);
  ASSERT_TRUE(remove(e->ID));
  EXPECT_EQ(errorText(download(e->ID)), "Datei nicht gefunden");
}

TEST_F(Drive, DownloadPassesManifestAndFetchErrorsThrough) {
  core::DriveEntry e;
  e.ID = "2222222222222222";
  e.Kind = "f";
  e.Msha = std::string(64, 'a');
  doc.SaveFile(e);
  EXPECT_EQ(errorText(download(e.ID)), "GET /v1/blob/" + e.Msha + ": 404 no such blob");

  EXPECT_EQ(errorText(download(entryWithManifest(R"({"v":2,"size":5,"chunks":["ab"]})"))), "ungültiges Manifest");
  EXPECT_EQ(errorText(download(entryWithManifest(R"({"v":1,"size":5,"chunks":[]})"))), "ungültiges Manifest");

  // A listed chunk the relay does not have.
  const std::string missing(64, 'b');
  EXPECT_EQ(errorText(download(entryWithManifest(R"({"v":1,"size":5,"chunks":[")" + missing + R"("]})"))),
            "GET /v1/blob/" + missing + ": 404 no such blob");

  // Joined chunks of 32 bytes cannot even hold the ephemeral key.
  const std::string small(32, 's');
  storeRaw(shaHex(small), small);
  EXPECT_EQ(errorText(download(entryWithManifest(R"({"v":1,"size":32,"chunks":[")" + shaHex(small) + R"("]})"))),
            "drive blob zu klein");
}

// A manifest may claim anything; beyond what a drive file can be, the download
// ends before a single chunk is fetched or room for them is reserved.
TEST_F(Drive, ImplausibleManifestFailsBeforeFetchingChunks) {
  const std::string chunk = shaHex("c");
  storeRaw(chunk, "c");

  const std::string huge = entryWithManifest(R"({"v":1,"size":9223372036854775807,"chunks":[")" + chunk + R"("]})");
  std::size_t before = requestCount();
  auto r = download(huge);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeds"), std::string::npos) << r.error().message();
  EXPECT_EQ(requestCount() - before, 1u);  // the manifest only

  const std::string justOver = entryWithManifest(R"({"v":1,"size":)" + std::to_string(core::MaxDriveBlobBytes + 1) +
                                                 R"(,"chunks":[")" + chunk + R"("]})");
  before = requestCount();
  EXPECT_FALSE(download(justOver));
  EXPECT_EQ(requestCount() - before, 1u);

  nlohmann::json many = nlohmann::json::array();
  for (std::int64_t i = 0; i <= core::MaxDriveChunks; ++i) many.push_back(chunk);
  const std::string tooMany = entryWithManifest(R"({"v":1,"size":1000,"chunks":)" + many.dump() + "}");
  before = requestCount();
  r = download(tooMany);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("chunks exceed"), std::string::npos) << r.error().message();
  EXPECT_EQ(requestCount() - before, 1u);
  // Deletion reads the manifest the same way and releases nothing.
  before = requestCount();
  EXPECT_FALSE(remove(tooMany));
  EXPECT_EQ(requestCount() - before, 1u);
}

TEST_F(Drive, DeleteLeavesATombstoneAndReleasesChunksThenManifest) {
  auto e = upload(pattern(core::ChunkSize + 1));
  ASSERT_TRUE(e);
  auto m = core::ParseManifest(base::asBytes(stored(e->Msha)));
  ASSERT_TRUE(m);
  const std::size_t before = requestCount();
  ASSERT_TRUE(remove(e->ID));

  auto reqs = requests();
  std::vector<std::string> released;
  for (std::size_t i = before; i < reqs.size(); ++i)
    if (reqs[i].method == "DELETE") released.push_back(nlohmann::json::parse(reqs[i].body).at("sha"));
  // The manifest last: a release cut short still finds the chunks it names.
  EXPECT_EQ(released, (std::vector<std::string>{m->Chunks[0], m->Chunks[1], e->Msha}));
  {
    std::lock_guard lock(store.mu);
    EXPECT_TRUE(store.blobs.empty());
  }
  const auto& t = doc.Files.at(e->ID);
  EXPECT_EQ(t.Gone, 1);
  EXPECT_GT(t.Ts, e->Ts);
  core::DriveEntry tomb;
  tomb.ID = e->ID;
  tomb.Ts = t.Ts;
  tomb.Gone = 1;
  EXPECT_EQ(t, tomb);  // nothing but ID, Ts and Gone is left
  EXPECT_TRUE(doc.LiveFiles().empty());
  EXPECT_EQ(errorText(remove(e->ID)), "Eintrag nicht gefunden");
}

// The entry is buried before any blob is released; a release cut short is
// finished by running it again, blobs already gone (404) counting as released.
TEST_F(Drive, AReleaseCutShortIsFinishedByTheNextOne) {
  auto e = upload(pattern(core::ChunkSize + 1));
  ASSERT_TRUE(e);
  store.failDelete = 2;  // the second chunk
  EXPECT_EQ(errorText(remove(e->ID)), "DELETE /v1/blob: 500 disk trouble");
  EXPECT_EQ(doc.Files.at(e->ID).Gone, 1);
  {
    std::lock_guard lock(store.mu);
    EXPECT_EQ(store.blobs.size(), 2u);  // the second chunk and the manifest
  }
  ASSERT_TRUE(core::ReleaseFileBlobs(bg(), *c, e->Msha));
  {
    std::lock_guard lock(store.mu);
    EXPECT_TRUE(store.blobs.empty());
  }
  // Everything gone already: nothing to do, and no error.
  EXPECT_TRUE(core::ReleaseFileBlobs(bg(), *c, e->Msha));
}

TEST_F(Drive, DeleteFileWithoutBlobReference) {
  core::DriveEntry e;
  e.ID = "3333333333333333";
  e.Kind = "f";
  doc.SaveFile(e);
  EXPECT_EQ(errorText(remove(e.ID)), "Datei ohne Blob-Referenz");
  EXPECT_EQ(doc.Files.at(e.ID).Gone, 0);
}

TEST_F(Drive, FoldersDeleteOnlyWithoutLiveChildrenAndWithoutTheRelay) {
  auto top = core::Mkdir(doc, "Projekte", "");
  EXPECT_EQ(top.ID.size(), 16u);
  EXPECT_EQ(top.Kind, "d");
  EXPECT_EQ(top.Name, "Projekte");
  EXPECT_EQ(top.Parent, "");
  EXPECT_EQ(top.Size, 0);
  EXPECT_EQ(top.SizePlain, 0);
  EXPECT_EQ(top.Mime, "");
  EXPECT_EQ(top.Msha, "");
  EXPECT_GT(top.Ts, 0);
  EXPECT_EQ(doc.Files.at(top.ID), top);

  auto sub = core::Mkdir(doc, "2025", top.ID);
  EXPECT_EQ(sub.Parent, top.ID);
  const std::size_t before = requestCount();
  EXPECT_EQ(errorText(remove(top.ID)), "Ordner ist nicht leer");
  EXPECT_EQ(doc.Files.at(top.ID).Gone, 0);

  ASSERT_TRUE(remove(sub.ID));
  // Only a tombstone is left below it now.
  ASSERT_TRUE(remove(top.ID));
  EXPECT_EQ(doc.Files.at(top.ID).Gone, 1);
  EXPECT_EQ(requestCount(), before);
  EXPECT_EQ(errorText(remove(top.ID)), "Eintrag nicht gefunden");
}

TEST_F(Drive, RenameChangesOnlyTheNameAndRaisesTs) {
  auto e = upload(base::toBytes("inhalt"), "alt.txt", "ordner0000000000");
  ASSERT_TRUE(e);
  ASSERT_TRUE(core::RenameFile(doc, e->ID, "neu.txt"));
  auto r = doc.Files.at(e->ID);
  EXPECT_GT(r.Ts, e->Ts);
  EXPECT_EQ(r.Name, "neu.txt");
  r.Name = e->Name;
  r.Ts = e->Ts;
  EXPECT_EQ(r, *e);  // ID, Parent, Kind, sizes, Mime and Msha as they were

  EXPECT_EQ(errorText(core::RenameFile(doc, "4444444444444444", "x")), "Eintrag nicht gefunden");
  ASSERT_TRUE(remove(e->ID));
  EXPECT_EQ(errorText(core::RenameFile(doc, e->ID, "x")), "Eintrag nicht gefunden");
  EXPECT_EQ(doc.Files.at(e->ID).Gone, 1);
}

}  // namespace
