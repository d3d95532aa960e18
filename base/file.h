#pragma once
// File-system helpers whose errors read like Go's os package
// ("open PATH: no such file or directory").
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

Result<Bytes> readFile(const std::string& path);
// The same into a string, for callers that hand the bytes on as text.
Result<std::string> readFileText(const std::string& path);
// Reads a stream to its end (stdin for the CLI).
Result<Bytes> readAll(int fd);
// Creates or truncates path with the given mode and writes all of data.
Status writeFile(const std::string& path, ByteView data, mode_t mode);
// Creates dir and its missing parents with mode; existing directories stay as they are.
Status makeDirs(const std::string& dir, mode_t mode);
Status renameFile(const std::string& from, const std::string& to);

// The home directory from $HOME; "$HOME is not defined" when it is unset or empty.
Result<std::string> homeDir();
// Joins and cleans a path lexically: repeated separators, "." and ".." are resolved.
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);
std::string dirName(std::string_view p);

}  // namespace base
