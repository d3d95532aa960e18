/*
 * Keeps the sealed state document on disk between runs. LocalStatePath picks a file per relay,
 * account name and key under the XDG data directory. SaveLocalState seals the document with
 * SealDoc and wraps it in a JSON record beside the version, the dirty flag, the release list and
 * the pending uploads, then replaces the file through a synced temporary file and a rename.
 * LoadLocalState reads that record leniently and opens the sealed blob with OpenStateDoc.
 */
#include "core/localstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/file.h"

namespace core {

namespace {

// An unset variable and one set to an empty value both read as empty, so LocalStatePath falls back
// in either case.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Only the characters a file name takes everywhere; the hash keeps names apart.
std::string fileSafe(const std::string& s) {
  // Keeps the first 40 bytes and turns every other byte into '_': "Anna Müller" becomes
  // "Anna_M__ller", because the UTF-8 ü is two bytes; an empty name becomes "konto".
  std::string out;
  for (char c : s.substr(0, 40))
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  return out.empty() ? "konto" : out;
}

base::Status writeSynced(const std::string& path, const std::string& text) {
  // The mode 0600 applies only when the file is created; O_TRUNC drops a leftover temporary file
  // from an earlier run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", path, errno));
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off until all are written;
  // EINTR just retries.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return base::fail(base::errnoError("write", path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename puts this file in place of the old copy.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::errnoError("fsync", path, e));
  }
  if (::close(fd) != 0) return base::fail(base::errnoError("close", path, errno));
  return {};
}

}  // namespace

std::string LocalStatePath(const Config& cfg, const cx1::crypto::PrivateKey& priv) {
  std::string base = envOrEmpty("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = envOrEmpty("HOME");
    if (home.empty()) return "";
    base = base::joinPath(home, ".local/share");
  }
  // Relay, name and public key are joined with newlines, and the first 8 digest bytes give 16 hex
  // digits, so two accounts whose names sanitise alike still get different files.
  const std::string who = cfg.Relay + "\n" + cfg.Name + "\n" + base::hexEncode(cx1::crypto::PublicBytes(priv));
  const auto digest = cx1::crypto::Sha256(base::asBytes(who));
  const std::string hash = base::hexEncode(base::ByteView(digest.data(), 8));
  return base::joinPath(base, "tovra/state/" + fileSafe(cfg.Name) + "-" + hash + ".state");
}

base::Result<std::optional<LocalCopy>> LoadLocalState(const std::string& path, const cx1::crypto::PrivateKey& priv) {
  auto raw = base::readFileText(path);
  if (!raw) {
    // A missing file is no error, only no copy yet.
    if (raw.error().is(base::ErrNotExist)) return std::optional<LocalCopy>{};
    return base::fail(raw.error());
  }
  // Parsed without exceptions: invalid JSON yields a discarded value, which fails the is_object
  // check below.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("state_b64") || !j["state_b64"].is_string())
    return base::failf("lokale Kopie %s: kein gültiges Format", path);
  LocalCopy out;
  // An absent version or dirty flag reads as 0 or false.
  out.version = j.value("version", std::int64_t{0});
  out.dirty = j.value("dirty", false);
  if (auto r = j.find("release"); r != j.end() && r->is_array())
    for (const auto& e : *r)
      if (e.is_string()) out.release.push_back(e.get<std::string>());
  if (auto u = j.find("uploads"); u != j.end() && u->is_array())
    for (const auto& e : *u) {
      // An upload entry without a string manifest is dropped; non-string chunk digests are
      // skipped.
      if (!e.is_object() || !e.contains("manifest") || !e["manifest"].is_string()) continue;
      PendingUpload p;
      p.msha = e["manifest"].get<std::string>();
      if (auto c = e.find("chunks"); c != e.end() && c->is_array())
        for (const auto& d : *c)
          if (d.is_string()) p.chunks.push_back(d.get<std::string>());
      out.uploads.push_back(std::move(p));
    }
  auto blob = base::base64Decode(j["state_b64"].get<std::string>());
  if (!blob) return base::failf("lokale Kopie %s: %w", path, blob.error());
  auto doc = OpenStateDoc(priv, *blob);
  if (!doc) return base::failf("lokale Kopie %s: %w", path, doc.error());
  // When OpenStateDoc yields no document, out.doc stays default-constructed.
  if (*doc) out.doc = std::move(**doc);
  return std::optional<LocalCopy>(std::move(out));
}

base::Status SaveLocalState(const std::string& path, const cx1::crypto::PrivateKey& priv, const LocalCopy& copy) {
  // Sealing comes first, so a failure here leaves the file on disk untouched.
  auto sealed = SealDoc(priv, copy.doc);
  if (!sealed) return base::fail(sealed.error());
  const std::string dir = base::dirName(path);
  if (auto st = base::makeDirs(dir, 0700); !st) return st;
  // An existing directory keeps its mode through makeDirs; ours is private.
  ::chmod(dir.c_str(), 0700);
  nlohmann::json j;
  j["v"] = 1;
  j["version"] = copy.version;
  j["dirty"] = copy.dirty;
  j["release"] = copy.release;
  // The key is written only when there are uploads; loading treats its absence as none.
  if (!copy.uploads.empty()) {
    j["uploads"] = nlohmann::json::array();
    for (const auto& p : copy.uploads) j["uploads"].push_back({{"manifest", p.msha}, {"chunks", p.chunks}});
  }
  j["state_b64"] = *sealed;
  // The temporary file sits in the same directory, so the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  if (auto st = writeSynced(tmp, j.dump()); !st) return st;
  if (auto st = base::renameFile(tmp, path); !st) return st;
  // The rename itself reaches the disk only with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace core
