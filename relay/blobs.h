#pragma once
// The blob files: one file per blob in a directory beside the database, named by
// the lowercase hex SHA-256 the relay computed itself. No name ever comes from a
// request.
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "relay/store.h"

namespace relay {

class BlobDir {
 public:
  explicit BlobDir(std::string dir) : dir_(std::move(dir)) {}

  // Creates the directory (mode 0700) if it is missing, else makes it 0700, and
  // removes temporary files an interrupted upload left behind. The number removed.
  base::Result<int> Init() const;
  // Writes the blob unless its file exists: a temporary file, synced, then renamed
  // into place, so a reader never sees a half-written blob.
  base::Status Ensure(const Digest& sha, base::ByteView data) const;
  // As a string: it becomes the body of the answer without another copy.
  base::Result<std::string> Read(const Digest& sha) const;
  void Remove(const Digest& sha) const;
  std::string PathOf(const Digest& sha) const;

 private:
  std::string dir_;
};

}  // namespace relay
