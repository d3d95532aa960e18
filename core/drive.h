#pragma once
// The encrypted drive: files are encrypted for the account's own key, stored on
// the relay as opaque "drive" blobs (1 MiB chunks and a manifest), and described
// only in the state document's Files, so the relay never sees a name or a folder.
//
// The operations change the document in memory and never push it; callers
// schedule a push after every successful change. The document is touched only
// under docMu, and never while a relay request is in flight.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "core/chunks.h"
#include "core/client.h"
#include "core/statedoc.h"
#include "cx1/crypto.h"

namespace core {

// A drive blob is the ephemeral key (33) and the sealed box (nonce 24, tag 16)
// around the file.
inline constexpr std::int64_t DriveBlobOverhead = 33 + 24 + 16;

// The largest file the drive handles. A whole file is held in memory (plaintext
// and drive blob) during a transfer, so 2 GiB is already generous for a desktop.
inline constexpr std::int64_t MaxDriveFileBytes = std::int64_t{1} << 31;
// Bounds for what a manifest from the relay may claim before memory is reserved
// for the joined chunks; anything beyond them is refused as implausible.
inline constexpr std::int64_t MaxDriveBlobBytes = MaxDriveFileBytes + DriveBlobOverhead;
inline constexpr std::int64_t MaxDriveChunks =
    (MaxDriveBlobBytes + static_cast<std::int64_t>(ChunkSize) - 1) / static_cast<std::int64_t>(ChunkSize);

using ProgressFunc = std::function<void(const std::string&)>;

// 16 lowercase hex digits from 8 bytes of the secure random source.
std::string newDriveId();

// The blobs of an upload, known before its first request (a blob's id is the
// SHA-256 of its content): the manifest's digest and the chunks' digests.
using UploadPlanFunc = std::function<base::Status(const std::string& msha, const std::vector<std::string>& chunks)>;

// Encrypts, uploads the chunks and the manifest, then records the entry. When
// an upload fails, the chunks already uploaded are released again. onPlan, when
// given, hears of the blobs before anything is sent (an error stops the upload).
// Progress texts: "„name“: Scheibe i/n…" per chunk, then "„name“: Manifest…".
// A file over MaxDriveFileBytes is refused before any request.
base::Result<DriveEntry> UploadFile(const base::Context& ctx, Client& c, const cx1::crypto::PrivateKey& priv,
                                    StateDoc& doc, std::mutex& docMu, base::ByteView data, const std::string& name,
                                    const std::string& mime, const std::string& parent,
                                    const ProgressFunc& onProgress = {}, const UploadPlanFunc& onPlan = {});

// Releases the blobs of an upload that never got its entry: its chunks, then its
// manifest. A blob the relay does not have (404) counts as released.
base::Status ReleaseUploadBlobs(const base::Context& ctx, Client& c, const std::string& msha,
                                const std::vector<std::string>& chunks);

// The decrypted file; it is returned only, never written anywhere.
base::Result<base::Bytes> DownloadFile(const base::Context& ctx, Client& c, const cx1::crypto::PrivateKey& priv,
                                       StateDoc& doc, std::mutex& docMu, const std::string& id,
                                       const ProgressFunc& onProgress = {});

// Leaves a tombstone for the entry and returns the digest of the file's
// manifest (empty for a folder), whose blobs are to be released once the relay
// acknowledged the tombstone: released first, a push that fails would leave a
// live entry without its blobs on every device. Called with the document's
// mutex held; "Eintrag nicht gefunden", "Ordner ist nicht leer", "Datei ohne
// Blob-Referenz".
base::Result<std::string> BuryFile(StateDoc& doc, const std::string& id);

// Releases a file's chunks and then its manifest. A blob the relay no longer
// has (404) counts as released, so a release cut short can simply run again.
base::Status ReleaseFileBlobs(const base::Context& ctx, Client& c, const std::string& msha);

// BuryFile and ReleaseFileBlobs at once, for a document no other device sees.
// A synchronised document buries, pushes, and releases after the push (doPush
// does that for SyncState::releaseQueue).
base::Status DeleteFile(const base::Context& ctx, Client& c, StateDoc& doc, std::mutex& docMu,
                        const std::string& id);

// The folder an entry is shown in: its Parent while that is a live folder, else
// the top level. A folder deleted on one device while another uploaded into it
// leaves a live file under a tombstone; it is shown at the top level rather than
// hidden, so it can still be downloaded and deleted (and its bytes are visible
// where the quota counts them).
std::string VisibleParent(const StateDoc& doc, const DriveEntry& e);

// Mkdir and RenameFile are called with the document's mutex already held.
DriveEntry Mkdir(StateDoc& doc, const std::string& name, const std::string& parent);
base::Status RenameFile(StateDoc& doc, const std::string& id, const std::string& name);

// The live entries below folder id (id itself not included), every entry
// before the folder that holds it, so burying them in this order never meets a
// folder that still has a live child. A cycle of parent references (two devices
// moving folders into each other) ends the walk instead of looping. Empty for a
// file.
std::vector<DriveEntry> LiveSubtree(const StateDoc& doc, const std::string& id);

// Whether entry id may move into folder newParent (empty: the top level).
// "Eintrag nicht gefunden", "Zielordner nicht gefunden", and "Ein Ordner kann
// nicht in sich selbst oder einen seiner Unterordner verschoben werden".
base::Status CanMove(const StateDoc& doc, const std::string& id, const std::string& newParent);

// Stores the entry again under newParent after CanMove agreed; every other
// field stays, and the new Ts makes the move win against older copies. Called
// with the document's mutex held.
base::Status MoveFile(StateDoc& doc, const std::string& id, const std::string& newParent);

// Buries entry id and, for a folder, everything below it, children before
// their folder, and returns the manifests of the buried files, to be released
// once the relay acknowledged the tombstones (as for BuryFile). Every entry is
// checked first: when one cannot be buried nothing is changed. Called with the
// document's mutex held.
base::Result<std::vector<std::string>> BuryTree(StateDoc& doc, const std::string& id);

}  // namespace core
