/*
 * Splits content into views of ChunkSize bytes and converts a chunk manifest to and from JSON. A
 * parsed manifest is checked for version 1, at least one chunk and a positive size.
 */
#include "core/chunks.h"

#include <nlohmann/json.hpp>

#include "core/jsonread.h"

namespace core {

// A body of exactly 1048576 bytes stays whole, while 1048577 bytes need chunking.
bool NeedsChunking(std::int64_t size) { return size > static_cast<std::int64_t>(ChunkSize); }

std::vector<base::ByteView> SplitChunks(base::ByteView data) {
  std::vector<base::ByteView> pieces;
  // Rounded-up division: 2.5 MiB gives three pieces with the last one 0.5 MiB, and empty input
  // gives none.
  pieces.reserve((data.size() + ChunkSize - 1) / ChunkSize);
  for (std::size_t off = 0; off < data.size(); off += ChunkSize)
    pieces.push_back(data.subspan(off, std::min(ChunkSize, data.size() - off)));
  return pieces;
}

base::Result<std::string> ManifestBytes(const Manifest& m) {
  nlohmann::ordered_json j;
  j["v"] = m.V;
  j["size"] = m.Size;
  j["chunks"] = m.Chunks;
  try {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception& e) {
    return base::fail(base::Error(jsonread::parserMessage(e.what())));
  }
}

base::Result<Manifest> ParseManifest(base::ByteView json) {
  auto doc = jsonread::parse(json);
  if (!doc) return base::fail(doc.error());
  // Start from zero, not from the record's default version: a manifest without
  // "v" is not a version-1 manifest.
  Manifest m;
  m.V = 0;
  jsonread::Reader r(*doc, "Manifest");
  r.get("v", m.V);
  r.get("size", m.Size);
  r.get("chunks", m.Chunks);
  if (auto st = r.status(); !st) return base::fail(st.error());
  // Fields that decode are still checked: {"v":1,"size":5,"chunks":[]} fails here, as does a
  // manifest without "v".
  if (m.V != 1 || m.Chunks.empty() || m.Size <= 0) return base::fail(base::Error("ungültiges Manifest"));
  return m;
}

}  // namespace core
