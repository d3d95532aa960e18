#pragma once
// Large content travels as 1 MiB chunks, each a blob of its own, listed by a small
// JSON manifest whose digest stands for the whole content.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace core {

inline constexpr std::size_t ChunkSize = 1048576;

struct Manifest {
  std::int64_t V = 1;
  std::int64_t Size = 0;
  std::vector<std::string> Chunks;  // blob identifiers, in content order
  bool operator==(const Manifest&) const = default;
};

bool NeedsChunking(std::int64_t size);
// Views of the input, every one but the last exactly ChunkSize long.
std::vector<base::ByteView> SplitChunks(base::ByteView data);
// {"v":1,"size":N,"chunks":["…",…]}
base::Result<std::string> ManifestBytes(const Manifest& m);
// Decoder errors come back unchanged; a version other than 1, no chunks or a size
// of 0 or less is "ungültiges Manifest".
base::Result<Manifest> ParseManifest(base::ByteView json);

}  // namespace core
