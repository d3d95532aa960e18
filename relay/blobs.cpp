/*
 * Stores each blob as a file named by the lowercase hex of its digest in one directory. Init runs
 * before serving: it tightens the directory to owner-only and deletes leftover temporary files.
 * Ensure writes through a uniquely named temporary file that is synced and then renamed, so a file
 * under a digest name is whole when it appears. Read and Remove reach the same file through
 * PathOf.
 */
#include "relay/blobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/encoding.h"
#include "base/file.h"
#include "base/secure.h"

namespace relay {

namespace {
// Hex digests never contain a dot, so this prefix alone tells a leftover from a blob.
constexpr std::string_view kTempPrefix = ".tmp-";
}

base::Result<int> BlobDir::Init() const {
  if (auto s = base::makeDirs(dir_, 0700); !s) return base::fail(s.error());
  // Blob files are owner-only (created 0600), and so is the directory listing
  // which blobs exist.
  if (::chmod(dir_.c_str(), 0700) != 0) return base::fail(base::errnoError("chmod", dir_, errno));
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return base::fail(base::errnoError("open", dir_, errno));
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    // Only this process writes here, and it has not started serving yet: every
    // temporary file is one a killed upload never renamed into place.
    const std::string path = dir_ + "/" + std::string(name);
    // A file that cannot be unlinked is skipped and not counted, so the result is the number
    // actually removed.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string BlobDir::PathOf(const Digest& sha) const { return dir_ + "/" + base::hexEncode(sha); }

base::Status BlobDir::Ensure(const Digest& sha, base::ByteView data) const {
  const std::string path = PathOf(sha);
  struct stat st{};
  // An existing file is taken as the blob already stored, since its name is the digest; the data
  // is not compared and nothing is rewritten.
  if (::stat(path.c_str(), &st) == 0) return {};

  // Eight random bytes give a 16-digit hex suffix; O_EXCL makes a clash fail instead of two
  // writers sharing one file.
  const std::string tmp = dir_ + "/" + std::string(kTempPrefix) + base::hexEncode(base::randomBytes(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", tmp, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail(base::errnoError("write", tmp, e));
    }
    off += static_cast<std::size_t>(n);
  }
  // The first error wins: a failed fsync is reported even if close fails as well.
  int e = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return base::fail(base::errnoError("sync", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::errnoError("rename", tmp, e));
  }
  return {};
}

base::Result<std::string> BlobDir::Read(const Digest& sha) const { return base::readFileText(PathOf(sha)); }

void BlobDir::Remove(const Digest& sha) const { ::unlink(PathOf(sha).c_str()); }

}  // namespace relay
