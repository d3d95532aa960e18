// Saving attachments without a display: the suggested file name, the fetch
// that reassembles a chunked attachment from a relay (every blob checked
// against its digest), and the private temporary file that never replaces a
// file unasked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/attachments.h"
#include "base/encoding.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/config.h"
#include "cx1/crypto.h"
#include "tests/core/relay_fakes.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;

// Each case shows one rule: directory parts go for either slash style, a leading dot and
// surrounding blanks are dropped, control bytes vanish, and a name left empty becomes "Anhang".
TEST(SafeFileName, NoPathPartsNoControlsNeverEmpty) {
  struct Case {
    std::string in, want;
  };
  // 304 bytes in all; the expected result keeps ".pdf" and cuts the stem to 196 characters, 200
  // bytes together.
  const std::string longName = std::string(300, 'a') + ".pdf";
  const Case cases[] = {
      {"bericht.pdf", "bericht.pdf"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\Rechnung März.pdf", "Rechnung März.pdf"},
      {"..", "Anhang"},
      {"", "Anhang"},
      {".bashrc", "bashrc"},
      {"a\nb\x1b[2J.txt", "ab[2J.txt"},
      {"  foto.jpg  ", "foto.jpg"},
      {"dir/", "Anhang"},
      {longName, std::string(196, 'a') + ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::safeFileName(c.in), c.want) << c.in;
  // A cut never splits a character.
  std::string umlauts;
  // "ä" is two bytes in UTF-8, so 150 of them make 300 bytes; a cut of at most 200 bytes with an
  // even length shows no character was split.
  for (int i = 0; i < 150; i++) umlauts += "ä";
  std::string cut = app::safeFileName(umlauts);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 2, 0u);
  // Only the last extension counts, and its case is ignored.
  EXPECT_TRUE(app::isImageName("Foto.JPG"));
  EXPECT_FALSE(app::isImageName("foto.jpg.exe"));
}

// Lowercase hex SHA-256 of a string: the key BlobRelay stores under and the digest requested after
// "/v1/blob/".
std::string sha(const std::string& s) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(s))); }

// A relay holding blobs by digest; a blob may be served altered.
struct BlobRelay {
  std::mutex mu;
  std::map<std::string, std::string> blobs;
  // The handler looks here before blobs, so a digest listed here is answered with content that no
  // longer matches it.
  std::map<std::string, std::string> altered;  // digest -> what is served instead
  std::string put(const std::string& data) {
    // The handler takes the same lock, so puts and spoils cannot race with serving.
    std::lock_guard lock(mu);
    blobs[sha(data)] = data;
    return sha(data);
  }
  fakes::ScriptedServer server{[this](const fakes::Seen& s) {
    std::lock_guard lock(mu);
    const std::string prefix = "/v1/blob/";
    if (s.method == "GET" && s.target.starts_with(prefix)) {
      std::string d = s.target.substr(prefix.size());
      if (auto it = altered.find(d); it != altered.end()) return fakes::Reply{200, it->second};
      if (auto it = blobs.find(d); it != blobs.end()) return fakes::Reply{200, it->second};
    }
    // Anything other than a GET of a known digest gets 404, which is how a missing chunk shows to
    // the fetch.
    return fakes::Reply{404, "no such blob"};
  }};
};

struct Fetch : ::testing::Test {
  BlobRelay relay;
  std::shared_ptr<core::Client> client;
  std::vector<std::string> parts = {std::string(1000, 'a'), std::string(1000, 'b'), "ende"};
  core::Attachment att;
  std::string manifestSha;

  void SetUp() override {
    core::Config cfg;
    cfg.Relay = relay.server.url();
    cfg.Name = "bob";
    auto key = cx1::crypto::PrivateKey::FromBytes(testdata::hex(testdata::manifest()["keys"]["bob"]["priv_hex"]));
    client = core::NewClient(cfg, *key);
    core::Manifest m;
    // 2004 is the sum of the parts, 1000 + 1000 + 4; the manifest is itself stored as a blob, and
    // its digest is what the attachment names.
    m.Size = 2004;
    for (const auto& p : parts) m.Chunks.push_back(relay.put(p));
    manifestSha = relay.put(*core::ManifestBytes(m));
    // Size 2004, chunked, three chunks, agreeing with the manifest; the fault cases alter the size
    // and the count to break that agreement.
    att = core::Attachment{manifestSha, "gross.bin", 2004, true, 3};
  }
  base::Status fetch(std::string& out, std::vector<std::int64_t>* progress = nullptr) {
    auto ctx = base::Context::background().withTimeout(30s).first;
    return app::fetchAttachment(
        ctx, *client, att,
        [&](base::ByteView b) {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return base::Status{};
        },
        [&](std::int64_t done, std::int64_t total) {
          // Every progress report must carry the whole size; the done values are collected in call
          // order.
          EXPECT_EQ(total, 2004);
          if (progress) progress->push_back(done);
        });
  }
};

TEST_F(Fetch, ChunkedIsReassembledInOrder) {
  std::string out;
  std::vector<std::int64_t> progress;
  auto st = fetch(out, &progress);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, parts[0] + parts[1] + parts[2]);
  // One cumulative report per chunk: 1000, 2000, then 2004 after the four-byte tail.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1000, 2000, 2004}));

  // A plain one is the blob itself.
  att = core::Attachment{relay.put("klein"), "k.txt", 5, false, 0};
  out.clear();
  ASSERT_TRUE(app::fetchAttachment(base::Context::background().withTimeout(30s).first, *client, att,
                                   [&](base::ByteView b) {
                                     out.append(reinterpret_cast<const char*>(b.data()), b.size());
                                     return base::Status{};
                                   }));
  EXPECT_EQ(out, "klein");
}

TEST_F(Fetch, EveryFaultStopsTheSave) {
  struct Case {
    const char* name;
    std::function<void(Fetch&)> spoil;
    std::string wantInError;
  };
  const Case cases[] = {
      {"altered chunk", [](Fetch& f) { f.relay.altered[sha(f.parts[1])] = std::string(1000, 'X'); },
       "content does not match its digest"},
      {"altered manifest", [](Fetch& f) { f.relay.altered[f.manifestSha] = R"({"v":1,"size":4,"chunks":["x"]})"; },
       "content does not match its digest"},
      {"missing chunk", [](Fetch& f) { f.relay.blobs.erase(sha(f.parts[2])); }, "Scheibe 3/3"},
      {"chunk count differs", [](Fetch& f) { f.att.Chunks = 2; }, "Manifest passt nicht zum Anhang"},
      {"size differs", [](Fetch& f) { f.att.Size = 5000; }, "Manifest passt nicht zum Anhang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case, building a fresh client and attachment and putting every
    // blob back, which restores the chunk an earlier case erased.
    SetUp();
    {
      // Spoils change the relay's maps, which the serving handler reads under this same lock.
      std::lock_guard lock(relay.mu);
      c.spoil(*this);
    }
    std::string out;
    auto st = fetch(out);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.wantInError), std::string::npos) << st.error().message();
    // Only altered needs clearing here; erased blobs come back with the next SetUp.
    std::lock_guard lock(relay.mu);
    relay.altered.clear();
  }
}

TEST(TempFile, PrivateAndNeverReplacesUnasked) {
  // A random suffix keeps concurrent runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("tovra-att-" + base::hexEncode(base::randomBytes(4)));
  std::filesystem::create_directories(dir);
  const std::string dest = (dir / "out.bin").string();
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The number of entries shows whether a temporary file was left beside dest.
  auto count = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };
  {
    auto t = app::TempFile::beside(dest);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->write(base::asBytes(std::string("neu"))));
    // commit(false) succeeds because dest does not exist yet.
    ASSERT_TRUE(t->commit(false));
  }
  EXPECT_EQ(read(dest), "neu");
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count(), 1);

  {
    auto t = app::TempFile::beside(dest);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write(base::asBytes(std::string("zweit"))));
    auto r = t->commit(false);
    // Without permission to replace, the commit fails with ErrFileExists and the first content
    // stays; the same object can then commit again with replacement.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(app::ErrFileExists)) << r.error().message();
    EXPECT_EQ(read(dest), "neu");
    ASSERT_TRUE(t->commit(true));
  }
  EXPECT_EQ(read(dest), "zweit");
  EXPECT_EQ(count(), 1);
  {
    auto t = app::TempFile::beside(dest);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write(base::asBytes(std::string("verworfen"))));
  }
  EXPECT_EQ(count(), 1) << "an uncommitted temporary file is removed";
  EXPECT_EQ(read(dest), "zweit");
  std::filesystem::remove_all(dir);
}

}  // namespace
