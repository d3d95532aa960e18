#pragma once
// The widget-free halves of the sync loop and the state push, shared by the
// desktop app and tovra-cli. Both work on a SyncState whose mutex is held only
// for short in-memory steps, never across a relay request or decoding.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/client.h"
#include "core/drive.h"
#include "core/localstate.h"
#include "core/mail.h"
#include "core/statedoc.h"

namespace core {

class MailStore;

struct SyncState {
  std::mutex mu;  // guards every field below
  StateDoc doc = EmptyDoc();
  std::int64_t stateVersion = 0;  // the relay's version that doc was last merged with or pushed as
  std::int64_t cursor = 0;        // highest inbox sequence number decoded so far
  std::int64_t balanceMsat = 0;
  std::vector<std::shared_ptr<const Mail>> mails;  // newest batch first
  std::unordered_map<std::string, std::shared_ptr<const Mail>> byID;
  bool firstLoad = false;  // set by the first successful poll

  // The durable local copy (core/localstate.h). localPath is set once before
  // the first poll; empty means no copy (tests that keep everything in memory).
  std::string localPath;
  bool dirty = false;           // doc holds changes the relay has not acknowledged
  std::uint64_t changeGen = 0;  // counts local changes, so a push knows what it carried
  std::vector<std::string> releaseQueue;  // manifests of deleted files, released after the push
  // Drive uploads of this run whose entry is not recorded yet, and those an
  // earlier run left (killed mid-way): the latter are released after the next
  // poll unless their manifest turns out to be recorded after all.
  std::vector<PendingUpload> uploads;
  std::vector<PendingUpload> staleUploads;

  // The inbox entries kept on disk (core/mailstore.h); null keeps them in memory
  // only. Set once before the first poll; every poll adds what it fetched.
  std::shared_ptr<MailStore> store;
  bool storeChecked = false;  // the first poll made sure the relay is the store's

  // Taken by a push for its whole run, before mu and never while holding it:
  // the timer's push, the loop's retry and the flush at quit go one at a time.
  std::mutex pushMu;
  // Orders the writes of the local copy; a snapshot older than the one on disk
  // is not written.
  std::mutex saveMu;
  std::uint64_t snapSeq = 0;     // under mu
  std::uint64_t writtenSeq = 0;  // under saveMu
};

inline constexpr std::int64_t FirstPageSize = 1000;
inline constexpr std::int64_t PageSize = 100;
// Paging stops after this long within one poll, leaving time for the state and
// the balance; the rest follows in the next poll, which then comes at once.
inline constexpr auto InboxPagingBudget = std::chrono::seconds(30);
inline constexpr auto PollDeadline = std::chrono::seconds(60);
inline constexpr auto PushDelay = std::chrono::seconds(5);
inline constexpr auto PushDeadline = std::chrono::seconds(30);
inline constexpr int PushAttempts = 3;

struct PollResult {
  std::vector<std::shared_ptr<const Mail>> fresh;  // new mails in page order
  std::int64_t balanceMsat = 0;
  bool firstPoll = false;  // true after the first successful poll only
  bool more = false;       // the inbox holds entries this poll did not reach
  // The relay no longer holds what the mail store was filled from (a relay set
  // up anew at the same address): the store and the held mails were dropped and
  // fresh holds the whole inbox again.
  bool storeReset = false;
};

// One poll: inbox after the cursor, page after page until the relay has no more,
// decode and de-duplicate, the relay's state merged into doc, the balance. An
// entry that does not decode comes back as an unreadable record (Mail::DecodeError)
// and moves the cursor like any other, so it is fetched once. A failed first inbox
// page, state or balance request leaves the state untouched.
// The new mails are not yet in mails/byID: the caller hands them over with
// acceptMails (the app does that on its main thread).
base::Result<PollResult> pollOnce(const base::Context& ctx, Client& client, const cx1::crypto::PrivateKey& priv,
                                  SyncState& st);

// Decodes the entries of st.store (dropping those of deleted mails from it) and
// moves the cursor past them, so the next poll asks only for what is new. The
// mails come back in seq order, not yet in mails/byID (hand them to acceptMails).
base::Result<std::vector<std::shared_ptr<const Mail>>> loadStoredMails(SyncState& st,
                                                                        const cx1::crypto::PrivateKey& priv);

// Places the new mails ahead of the held ones and indexes them (takes st.mu).
void acceptMails(SyncState& st, const std::vector<std::shared_ptr<const Mail>>& fresh);

// The retry delay after one more failed poll: 10 s, doubling, at most 900 s.
std::chrono::seconds nextBackoff(std::chrono::seconds current);

// Seals doc and pushes it with the last seen version; on a version conflict pulls,
// merges and tries again, three attempts in all. Failures are only logged; the
// result says whether the relay took the document.
// onlyIfDirty: push nothing when everything is acknowledged, only release what
// is still queued (the loop's retry and the flush at quit). A push the relay acknowledged clears
// dirty unless the document changed meanwhile, writes the local copy and then
// releases the blobs of the drive files whose tombstones it carried.
bool doPush(const base::Context& parent, Client& client, const cx1::crypto::PrivateKey& priv, SyncState& st,
            bool onlyIfDirty = false);

// Reads the local copy at st.localPath into st (merged with what st holds).
// True when it holds changes that never reached the relay.
bool loadLocalCopy(SyncState& st, const cx1::crypto::PrivateKey& priv);
// Writes st's document, version, dirty flag and release queue to st.localPath.
base::Status saveLocalCopy(SyncState& st, const cx1::crypto::PrivateKey& priv);
// To be called after every local change to st.doc, without st.mu held: marks
// the document dirty and writes the local copy before anything is pushed.
base::Status noteChange(SyncState& st, const cx1::crypto::PrivateKey& priv);
// Unacknowledged changes, or blobs of deleted files or cut-short uploads still
// to be released.
bool hasUnpushed(SyncState& st);

// UploadFile into st.doc with its blobs noted in the local copy before the first
// request. The note goes with the entry: the caller's noteChange writes both at
// once. A process killed mid-way leaves the note, and the next run releases the
// blobs (doPush). No upload starts when the note cannot be written.
base::Result<DriveEntry> uploadNoted(const base::Context& ctx, Client& client, const cx1::crypto::PrivateKey& priv,
                                     SyncState& st, base::ByteView data, const std::string& name,
                                     const std::string& mime, const std::string& parent,
                                     const ProgressFunc& onProgress = {});

// The status line's note while changes wait for the relay.
inline constexpr const char* PendingNote = "Änderungen warten auf Übertragung";

}  // namespace core
