/*
 * Wraps POSIX file calls in Result and Status values whose errors come from errnoError, plus
 * lexical path helpers. Reads go through readToEnd, which grows its buffer until read reports the
 * end; readWhole sizes that buffer from fstat first. makeDirs uses cleanPath and dirName to walk
 * up to the nearest existing ancestor and then creates directories downwards.
 */
#include "base/file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace base {

namespace {

// Reads fd to its end straight into the result: first `want` bytes of room,
// doubled whenever the data goes on (a stream, or a file that grew meanwhile).
template <typename Out>
Result<Out> readToEnd(int fd, std::size_t want, const std::string& name) {
  Out out;
  std::size_t used = 0;
  for (;;) {
    // Room runs out only when used equals the size: the first pass allocates want, later passes
    // double it, for example 65536, then 131072, then 262144.
    if (out.size() - used == 0) out.resize(used == 0 ? want : used * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", name, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

// A regular file's room comes from fstat, so it is read in one allocation.
template <typename Out>
Result<Out> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  struct stat st{};
  std::size_t want = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = static_cast<std::size_t>(st.st_size) + 1;  // + 1: the read that sees the end
  auto out = readToEnd<Out>(fd, want, path);
  ::close(fd);
  return out;
}

}  // namespace

Result<Bytes> readAll(int fd) { return readToEnd<Bytes>(fd, 65536, "fd " + std::to_string(fd)); }

Result<Bytes> readFile(const std::string& path) { return readWhole<Bytes>(path); }

Result<std::string> readFileText(const std::string& path) { return readWhole<std::string>(path); }

Status writeFile(const std::string& path, ByteView data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(errnoError("write", path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errnoError("close", path, errno));
  return {};
}

Status makeDirs(const std::string& dir, mode_t mode) {
  std::string p = cleanPath(dir);
  struct stat st{};
  // An existing path ends the recursion: a directory is success, anything else fails with ENOTDIR.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir", p, ENOTDIR));
  }
  std::string parent = dirName(p);
  // Parents are made first; the recursion stops at the root, at "." or when dirName returns the
  // path itself.
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir", p, errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoError("rename", from + " " + to, errno));
  return {};
}

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail(Error("$HOME is not defined"));
  return std::string(h);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the previous part; at the start of a relative path it is kept, and at the
      // root it is dropped: "a/../../b" becomes "../b" and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string dirName(std::string_view p) {
  std::size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // Keeping the trailing slash lets "/x" yield "/" rather than "."; "a/b/c" gives "a/b", and a
  // name without a slash gives ".".
  return cleanPath(p.substr(0, k + 1));
}

}  // namespace base
