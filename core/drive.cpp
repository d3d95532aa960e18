#include "core/drive.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/secure.h"

namespace core {

namespace {

constexpr std::int64_t kChunk = static_cast<std::int64_t>(ChunkSize);

base::Error plain(const char* text) { return base::Error(std::string(text)); }

// Fetches and parses a drive manifest, refusing one whose claims would make the
// download reserve or gather more than any drive file can be.
base::Result<Manifest> fetchManifest(const base::Context& ctx, Client& c, const std::string& msha) {
  auto raw = c.Blob(ctx, msha);
  if (!raw) return base::fail(raw.error());
  auto m = ParseManifest(*raw);
  if (!m) return base::fail(m.error());
  if (m->Size > MaxDriveBlobBytes)
    return base::failf("drive manifest %s: size %d exceeds %d bytes", msha, m->Size, MaxDriveBlobBytes);
  if (static_cast<std::int64_t>(m->Chunks.size()) > MaxDriveChunks)
    return base::failf("drive manifest %s: %d chunks exceed %d", msha, m->Chunks.size(), MaxDriveChunks);
  return m;
}

bool notFound(const base::Error& e) { return e.message().find(": 404") != std::string::npos; }

// Best effort after a failed upload: the request's own deadline may be what
// failed, so the clean-up gets one of its own.
void releaseUploaded(Client& c, const std::vector<std::string>& shas) {
  if (shas.empty()) return;
  auto [ctx, cancel] = base::Context::background().withTimeout(std::chrono::seconds(30));
  for (const auto& sha : shas)
    if (auto r = c.DeleteDriveBlob(ctx, sha); !r && !notFound(r.error()))
      base::logf("WARN: drive: hochgeladene Scheibe %s nicht freigegeben: %v", sha.substr(0, 12), r.error());
  cancel();
}

}  // namespace

base::Status ReleaseUploadBlobs(const base::Context& ctx, Client& c, const std::string& msha,
                                const std::vector<std::string>& chunks) {
  std::vector<std::string> all = chunks;
  all.push_back(msha);
  for (const auto& sha : all)
    if (auto r = c.DeleteDriveBlob(ctx, sha); !r && !notFound(r.error()))
      return base::failf("drive: Blob %s: %w", sha.substr(0, 12), r.error());
  return {};
}

std::string newDriveId() {
  std::uint8_t b[8];
  base::randomBytes(b, sizeof b);
  return base::hexEncode(base::ByteView(b, sizeof b));
}

base::Result<DriveEntry> UploadFile(const base::Context& ctx, Client& c, const cx1::crypto::PrivateKey& priv,
                                    StateDoc& doc, std::mutex& docMu, base::ByteView data, const std::string& name,
                                    const std::string& mime, const std::string& parent,
                                    const ProgressFunc& onProgress, const UploadPlanFunc& onPlan) {
  if (static_cast<std::int64_t>(data.size()) > MaxDriveFileBytes)
    return base::failf("drive upload %q: %d bytes exceed the limit of %d", name, data.size(), MaxDriveFileBytes);

  cx1::crypto::PublicKey self{cx1::crypto::PublicBytes(priv)};
  // Key and sealed box in one buffer: one copy of the ciphertext in memory.
  auto sealed = cx1::crypto::EncryptForRecipientJoined(self, data, {});
  if (!sealed) return base::failf("drive encrypt: %w", sealed.error());
  const base::Bytes blob = std::move(*sealed);

  const auto pieces = SplitChunks(blob);
  const std::size_t n = pieces.size();
  Manifest m;
  m.V = 1;
  m.Size = static_cast<std::int64_t>(blob.size());
  m.Chunks.reserve(n);
  if (onPlan) {
    Manifest planned = m;
    for (const auto& piece : pieces) planned.Chunks.push_back(base::hexEncode(cx1::crypto::Sha256(piece)));
    auto text = ManifestBytes(planned);
    if (!text) return base::fail(text.error());
    if (auto st = onPlan(base::hexEncode(cx1::crypto::Sha256(base::asBytes(*text))), planned.Chunks); !st)
      return base::failf("drive upload %q: %w", name, st.error());
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (onProgress) onProgress(base::format("„%s“: Scheibe %d/%d…", name, i + 1, n));
    auto sha = c.UploadBlobKind(ctx, pieces[i], "drive");
    if (!sha) {
      releaseUploaded(c, m.Chunks);
      return base::failf("drive upload %q #%d: %w", name, i + 1, sha.error());
    }
    m.Chunks.push_back(std::move(*sha));
  }

  auto text = ManifestBytes(m);
  if (!text) {
    releaseUploaded(c, m.Chunks);
    return base::fail(text.error());
  }
  if (onProgress) onProgress(base::format("„%s“: Manifest…", name));
  auto msha = c.UploadBlobKind(ctx, base::asBytes(*text), "drive");
  if (!msha) {
    releaseUploaded(c, m.Chunks);
    return base::failf("drive manifest %q: %w", name, msha.error());
  }

  DriveEntry e;
  e.ID = newDriveId();
  e.Name = name;
  e.Parent = parent;
  e.Kind = "f";
  e.Size = static_cast<std::int64_t>(blob.size() + text->size());
  e.SizePlain = static_cast<std::int64_t>(data.size());
  e.Mime = mime;
  e.Msha = std::move(*msha);

  std::lock_guard lock(docMu);
  doc.SaveFile(e);
  return doc.Files.at(e.ID);
}

base::Result<base::Bytes> DownloadFile(const base::Context& ctx, Client& c, const cx1::crypto::PrivateKey& priv,
                                       StateDoc& doc, std::mutex& docMu, const std::string& id,
                                       const ProgressFunc& onProgress) {
  std::string msha;
  {
    std::lock_guard lock(docMu);
    auto it = doc.Files.find(id);
    if (it == doc.Files.end() || it->second.Gone != 0) return base::fail(plain("Datei nicht gefunden"));
    if (it->second.Kind != "f" || it->second.Msha.empty()) return base::fail(plain("Eintrag ist keine Datei"));
    msha = it->second.Msha;
  }

  auto m = fetchManifest(ctx, c, msha);
  if (!m) return base::fail(m.error());

  // Both factors are bounded by fetchManifest, so this reservation is too.
  base::Bytes blob;
  blob.reserve(static_cast<std::size_t>(
      std::min(m->Size, static_cast<std::int64_t>(m->Chunks.size()) * kChunk)));
  for (std::size_t i = 0; i < m->Chunks.size(); ++i) {
    const auto& sha = m->Chunks[i];
    if (onProgress) onProgress(base::format("Scheibe %d/%d…", i + 1, m->Chunks.size()));
    auto chunk = c.Blob(ctx, sha);
    if (!chunk) return base::fail(chunk.error());
    // Each answer is capped by the transport, but many oversized ones could
    // still add up; no genuine drive blob is this large.
    if (static_cast<std::int64_t>(blob.size() + chunk->size()) > MaxDriveBlobBytes)
      return base::failf("drive blob %s: more than %d bytes", msha, MaxDriveBlobBytes);
    blob.insert(blob.end(), chunk->begin(), chunk->end());
  }

  // The tag of the sealed box is the integrity check: a wrong, missing or
  // reordered chunk cannot open.
  if (blob.size() <= 32) return base::fail(plain("drive blob zu klein"));
  auto out = cx1::crypto::DecryptForRecipientJoined(priv, std::move(blob), {});
  if (!out) return base::failf("drive decrypt: %w", out.error());
  return out;
}

base::Result<std::string> BuryFile(StateDoc& doc, const std::string& id) {
  auto it = doc.Files.find(id);
  if (it == doc.Files.end() || it->second.Gone != 0) return base::fail(plain("Eintrag nicht gefunden"));
  if (it->second.Kind == "d") {
    for (const auto& f : doc.LiveFiles())
      if (f.Parent == id) return base::fail(plain("Ordner ist nicht leer"));
    doc.DelFile(id);
    return std::string();
  }
  if (it->second.Msha.empty()) return base::fail(plain("Datei ohne Blob-Referenz"));
  std::string msha = it->second.Msha;
  doc.DelFile(id);
  return msha;
}

base::Status ReleaseFileBlobs(const base::Context& ctx, Client& c, const std::string& msha) {
  auto m = fetchManifest(ctx, c, msha);
  if (!m) {
    if (notFound(m.error())) return {};
    return base::fail(m.error());
  }
  for (const auto& sha : m->Chunks)
    if (auto st = c.DeleteDriveBlob(ctx, sha); !st && !notFound(st.error())) return base::fail(st.error());
  if (auto st = c.DeleteDriveBlob(ctx, msha); !st && !notFound(st.error())) return base::fail(st.error());
  return {};
}

base::Status DeleteFile(const base::Context& ctx, Client& c, StateDoc& doc, std::mutex& docMu,
                        const std::string& id) {
  std::string msha;
  {
    // Checked and buried in one hold of the lock, so no child can slip in between.
    std::lock_guard lock(docMu);
    auto r = BuryFile(doc, id);
    if (!r) return base::fail(r.error());
    msha = std::move(*r);
  }
  if (msha.empty()) return {};
  return ReleaseFileBlobs(ctx, c, msha);
}

std::string VisibleParent(const StateDoc& doc, const DriveEntry& e) {
  if (e.Parent.empty()) return "";
  auto it = doc.Files.find(e.Parent);
  if (it == doc.Files.end() || it->second.Gone != 0 || it->second.Kind != "d") return "";
  return e.Parent;
}

DriveEntry Mkdir(StateDoc& doc, const std::string& name, const std::string& parent) {
  DriveEntry e;
  e.ID = newDriveId();
  e.Name = name;
  e.Parent = parent;
  e.Kind = "d";
  doc.SaveFile(e);
  return doc.Files.at(e.ID);
}

base::Status RenameFile(StateDoc& doc, const std::string& id, const std::string& name) {
  auto it = doc.Files.find(id);
  if (it == doc.Files.end() || it->second.Gone != 0) return base::fail(plain("Eintrag nicht gefunden"));
  DriveEntry e = it->second;
  e.Name = name;
  doc.SaveFile(std::move(e));
  return {};
}

namespace {

const DriveEntry* live(const StateDoc& doc, const std::string& id) {
  auto it = doc.Files.find(id);
  if (it == doc.Files.end() || it->second.Gone != 0) return nullptr;
  return &it->second;
}

void collectBelow(const StateDoc& doc, const std::string& id, std::set<std::string>& seen,
                  std::vector<DriveEntry>& out) {
  std::vector<const DriveEntry*> kids;
  for (const auto& [fid, e] : doc.Files)
    if (e.Gone == 0 && e.Parent == id && !seen.contains(fid)) kids.push_back(&e);
  // Folders by name, then files by name: the order the page lists them in.
  std::stable_sort(kids.begin(), kids.end(), [](const DriveEntry* a, const DriveEntry* b) {
    if ((a->Kind == "d") != (b->Kind == "d")) return a->Kind == "d";
    return a->Name < b->Name;
  });
  for (const DriveEntry* k : kids) seen.insert(k->ID);
  for (const DriveEntry* k : kids) {
    if (k->Kind == "d") collectBelow(doc, k->ID, seen, out);
    out.push_back(*k);
  }
}

}  // namespace

std::vector<DriveEntry> LiveSubtree(const StateDoc& doc, const std::string& id) {
  std::vector<DriveEntry> out;
  const DriveEntry* root = live(doc, id);
  if (!root || root->Kind != "d") return out;
  std::set<std::string> seen{id};
  collectBelow(doc, id, seen, out);
  return out;
}

base::Status CanMove(const StateDoc& doc, const std::string& id, const std::string& newParent) {
  const DriveEntry* e = live(doc, id);
  if (!e) return base::fail(plain("Eintrag nicht gefunden"));
  if (newParent.empty()) return {};
  const DriveEntry* target = live(doc, newParent);
  if (!target || target->Kind != "d") return base::fail(plain("Zielordner nicht gefunden"));
  // The target's chain of parents must not pass through the entry itself. The
  // chain is walked on the raw references (tombstones included) and ends at a
  // repeated id, so a cycle another device wrote cannot keep it going.
  std::set<std::string> seen;
  for (std::string cur = newParent; !cur.empty() && seen.insert(cur).second;) {
    if (cur == id)
      return base::fail(plain("Ein Ordner kann nicht in sich selbst oder einen seiner Unterordner verschoben werden"));
    auto it = doc.Files.find(cur);
    if (it == doc.Files.end()) break;
    cur = it->second.Parent;
  }
  return {};
}

base::Status MoveFile(StateDoc& doc, const std::string& id, const std::string& newParent) {
  if (auto st = CanMove(doc, id, newParent); !st) return st;
  DriveEntry e = doc.Files.at(id);
  e.Parent = newParent;
  doc.SaveFile(std::move(e));
  return {};
}

base::Result<std::vector<std::string>> BuryTree(StateDoc& doc, const std::string& id) {
  const DriveEntry* root = live(doc, id);
  if (!root) return base::fail(plain("Eintrag nicht gefunden"));
  std::vector<DriveEntry> order = LiveSubtree(doc, id);
  order.push_back(*root);
  for (const auto& e : order)
    if (e.Kind != "d" && e.Msha.empty())
      return base::failf("%q: %w", e.Name, plain("Datei ohne Blob-Referenz"));
  std::vector<std::string> release;
  // Folders are buried directly: every live child is in the set and goes
  // before its folder, and a child that points back into the set (a cycle)
  // goes with it, so the emptiness check of BuryFile has nothing to add.
  for (const auto& e : order) {
    if (e.Kind != "d") release.push_back(e.Msha);
    doc.DelFile(e.ID);
  }
  return release;
}

}  // namespace core
