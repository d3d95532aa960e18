#include "relay/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/secure.h"

namespace relay {

base::Status BlobDir::Init() const { return base::makeDirs(dir_, 0700); }

std::string BlobDir::PathOf(const Digest& sha) const { return dir_ + "/" + base::hexEncode(sha); }

base::Status BlobDir::Ensure(const Digest& sha, base::ByteView data) const {
  const std::string path = PathOf(sha);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};

  const std::string tmp = dir_ + "/.tmp-" + base::hexEncode(base::randomBytes(8));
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
