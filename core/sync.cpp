#include "core/sync.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "core/drive.h"
#include "core/localstate.h"
#include "core/mailstore.h"

namespace core {
namespace {

// Decodes a page's entries, on up to two threads for a large page (the first
// poll takes 1000). The results keep page order; logging and de-duplication
// happen afterwards, in that order, exactly as for one thread. DecodeMail is
// pure, so the threads share nothing but the read-only inputs.
std::vector<base::Result<Mail>> decodeAll(const cx1::crypto::PrivateKey& priv, const std::vector<InboxMessage>& msgs) {
  std::vector<base::Result<Mail>> out(msgs.size(), base::fail(base::Error("not decoded")));
  auto run = [&](std::size_t from, std::size_t step) {
    for (std::size_t i = from; i < msgs.size(); i += step)
      out[i] = msgs[i].Bad.empty() ? DecodeMail(priv, msgs[i]) : base::fail(base::Error(msgs[i].Bad));
  };
  constexpr std::size_t kParallelFrom = 64;
  if (msgs.size() < kParallelFrom || std::thread::hardware_concurrency() < 2) {
    run(0, 1);
    return out;
  }
  std::thread helper(run, 1, 2);
  run(0, 2);
  helper.join();
  return out;
}


// Errors after which asking for fewer entries can help: the answer was there but
// could not be taken whole.
bool pageMayShrink(const base::Error& e) { return e.is(ErrInboxPage); }

// One inbox page. A page the client cannot take whole is asked for again with
// half the limit, down to one entry; limit is left at the size that worked.
base::Result<InboxPage> fetchPage(const base::Context& ctx, Client& client, std::int64_t after, std::int64_t& limit) {
  for (;;) {
    auto page = client.Inbox(ctx, after, limit);
    if (page || limit <= 1 || !pageMayShrink(page.error()) || ctx.done()) return page;
    const std::int64_t smaller = std::max<std::int64_t>(1, limit / 2);
    base::logf("WARN: inbox nach seq=%d mit limit %d nicht lesbar (%v) — neuer Versuch mit limit %d", after, limit,
               page.error(), smaller);
    limit = smaller;
  }
}

// Whether the relay still holds the entry at the store's cursor under the same
// relay id. Its inbox only grows, so any other answer means the store was
// filled from another relay (or another life of this one) at the same address.
base::Result<bool> storeMatchesRelay(const base::Context& ctx, Client& client, MailStore& store, std::int64_t cursor) {
  if (cursor <= 0) return true;
  auto id = store.CursorID();
  if (!id) {
    base::logf("WARN: %v", id.error());
    return true;
  }
  auto page = client.Inbox(ctx, cursor - 1, 1);
  if (!page) {
    // An entry too large for the page is still there; anything else is no answer.
    if (page.error().is(ErrInboxPage)) return true;
    return base::fail(page.error());
  }
  if (page->Messages.empty() || page->Messages[0].Seq != cursor) return false;
  const auto& m = page->Messages[0];
  return !m.Bad.empty() || id->empty() || m.MsgIDB64 == *id;
}

}  // namespace

base::Result<PollResult> pollOnce(const base::Context& ctx, Client& client, const cx1::crypto::PrivateKey& priv,
                                  SyncState& st) {
  std::int64_t cursor;
  std::shared_ptr<MailStore> store;
  {
    std::scoped_lock lock(st.mu);
    cursor = st.cursor;
    store = st.store;
  }
  PollResult out;
  bool checked;
  {
    std::scoped_lock lock(st.mu);
    checked = st.storeChecked;
  }
  if (store && !checked) {
    auto same = storeMatchesRelay(ctx, client, *store, cursor);
    if (!same) return base::failf("inbox: %w", same.error());
    if (!*same) {
      base::logf("WARN: Mail-Ablage passt nicht zum Relay (Eintrag seq=%d fehlt oder ist ein anderer) — "
                 "sie wird aus dem Posteingang neu aufgebaut",
                 cursor);
      if (auto r = store->Reset(); !r) base::logf("WARN: %v", r.error());
      cursor = 0;
      out.storeReset = true;
      std::scoped_lock lock(st.mu);
      st.cursor = 0;
      st.mails.clear();
      st.byID.clear();
    }
    std::scoped_lock lock(st.mu);
    st.storeChecked = true;
  }
  std::int64_t limit = cursor == 0 ? FirstPageSize : PageSize;
  const auto pagingEnd = std::chrono::steady_clock::now() + InboxPagingBudget;
  std::int64_t localCursor = cursor;
  for (int pageNo = 0;; pageNo++) {
    auto page = fetchPage(ctx, client, localCursor, limit);
    if (!page) {
      if (pageNo == 0) return base::failf("inbox: %w", page.error());
      // What earlier pages brought is kept; the rest comes with the next poll.
      base::logf("WARN: inbox: weitere Mails nach seq=%d nicht abrufbar (%v) — nächster Versuch beim nächsten Abruf",
                 localCursor, page.error());
      out.more = true;
      break;
    }
    const std::int64_t before = localCursor;
    auto decoded = decodeAll(priv, page->Messages);
    std::vector<StoredEntry> keep;
    if (store) keep.reserve(page->Messages.size());
    for (std::size_t i = 0; i < page->Messages.size(); i++) {
      const auto& m = page->Messages[i];
      auto& mail = decoded[i];
      localCursor = std::max(localCursor, m.Seq);
      if (!mail) {
        // Recorded once and never fetched again: the cursor moves past it.
        base::logf("decode seq=%d: %v (als nicht lesbar vermerkt)", m.Seq, mail.error());
        mail = UnreadableMail(m, mail.error().message());
      }
      if (store) keep.push_back(StoredEntry{m, mail->MsgID});
      bool known;
      {
        std::scoped_lock lock(st.mu);
        known = st.byID.contains(mail->MsgID);
      }
      if (known) continue;
      if (!mail->unreadable())
        base::logf("neu: seq=%d msg=%s… subj=%q", m.Seq, mail->MsgID.substr(0, 12), mail->Subject);
      out.fresh.push_back(std::make_shared<const Mail>(std::move(*mail)));
    }
    // Kept as received before anything else happens with them: the next start
    // shows them without the relay and does not fetch them again. A store that
    // cannot be written costs only that.
    if (store && !keep.empty())
      if (auto put = store->Put(keep, localCursor); !put) base::logf("WARN: %v", put.error());
    const std::int64_t n = static_cast<std::int64_t>(page->Messages.size());
    // More follow when the page is full, or when the relay cut it short of its
    // last entry (it caps a page's size in bytes).
    const bool full = n >= limit;
    const bool cutShort = n > 0 && page->NextSeq > localCursor + 1;
    if (!full && !cutShort) break;
    if (localCursor <= before) {
      base::logf("WARN: inbox: Seite nach seq=%d brachte keine neueren Einträge — Abruf beendet", before);
      break;
    }
    if (std::chrono::steady_clock::now() >= pagingEnd || ctx.done()) {
      base::logf("WARN: inbox: %d Einträge in diesem Abruf, weitere nach seq=%d folgen beim nächsten Abruf",
                 out.fresh.size(), localCursor);
      out.more = true;
      break;
    }
  }

  auto state = client.State(ctx);
  if (!state) return base::failf("state: %w", state.error());
  // An unreadable relay document must not keep mail from arriving: it is
  // passed over, and the next push replaces it with this device's document.
  auto relayDoc = OpenStateDoc(priv, state->State);
  bool unreadable = false;
  if (!relayDoc) {
    base::logf("WARN: state open: %v — Zustand des Relays übergangen, er wird beim nächsten Push ersetzt",
               relayDoc.error());
    unreadable = true;
    relayDoc = std::optional<StateDoc>{};
  }
  auto balance = client.Balance(ctx);
  if (!balance) return base::failf("balance: %w", balance.error());

  bool changed = false;
  {
    std::scoped_lock lock(st.mu);
    if (*relayDoc) {
      StateDoc merged = MergeDocs(st.doc, **relayDoc);
      changed = merged != st.doc;
      st.doc = std::move(merged);
    }
    if (unreadable && !st.dirty) {
      st.dirty = true;
      changed = true;
    }
    changed = changed || st.stateVersion != state->Version;
    st.stateVersion = state->Version;
    st.cursor = localCursor;
    st.balanceMsat = *balance;
    out.firstPoll = !st.firstLoad;
    st.firstLoad = true;
    out.balanceMsat = *balance;
  }
  if (changed)
    if (auto saved = saveLocalCopy(st, priv); !saved) base::logf("WARN: lokale Kopie: %v", saved.error());
  return out;
}

base::Result<std::vector<std::shared_ptr<const Mail>>> loadStoredMails(SyncState& st,
                                                                        const cx1::crypto::PrivateKey& priv) {
  std::shared_ptr<MailStore> store;
  std::unordered_map<std::string, bool> deleted;
  {
    std::scoped_lock lock(st.mu);
    store = st.store;
    for (const auto& [id, ts] : st.doc.Deleted) deleted.emplace(id, true);
  }
  std::vector<std::shared_ptr<const Mail>> out;
  if (!store) return out;
  auto entries = store->Load();
  if (!entries) return base::fail(entries.error());
  auto cursor = store->Cursor();
  if (!cursor) return base::fail(cursor.error());
  std::vector<std::string> drop;
  std::vector<InboxMessage> msgs;
  msgs.reserve(entries->size());
  for (auto& e : *entries) {
    if (deleted.contains(e.msgID))
      drop.push_back(e.msgID);
    else
      msgs.push_back(std::move(e.msg));
  }
  if (auto d = store->Drop(drop); !d) base::logf("WARN: %v", d.error());
  auto decoded = decodeAll(priv, msgs);
  std::unordered_map<std::string, bool> seen;
  std::int64_t maxSeq = *cursor;
  {
    std::scoped_lock lock(st.mu);
    for (const auto& [id, m] : st.byID) seen.emplace(id, true);
  }
  for (std::size_t i = 0; i < msgs.size(); i++) {
    auto& mail = decoded[i];
    maxSeq = std::max(maxSeq, msgs[i].Seq);
    if (!mail) mail = UnreadableMail(msgs[i], mail.error().message());
    if (!seen.emplace(mail->MsgID, true).second) continue;
    out.push_back(std::make_shared<const Mail>(std::move(*mail)));
  }
  {
    std::scoped_lock lock(st.mu);
    st.cursor = std::max(st.cursor, maxSeq);
  }
  base::logf("Mail-Ablage: %d Mails geladen, Abruf ab seq=%d", out.size(), maxSeq);
  return out;
}

void acceptMails(SyncState& st, const std::vector<std::shared_ptr<const Mail>>& fresh) {
  if (fresh.empty()) return;
  std::scoped_lock lock(st.mu);
  st.mails.insert(st.mails.begin(), fresh.begin(), fresh.end());
  for (const auto& m : fresh) st.byID[m->MsgID] = m;
}

std::chrono::seconds nextBackoff(std::chrono::seconds current) {
  using namespace std::chrono_literals;
  if (current <= 0s) return 10s;
  return std::min(current * 2, std::chrono::seconds(900));
}

bool loadLocalCopy(SyncState& st, const cx1::crypto::PrivateKey& priv) {
  std::string path;
  {
    std::scoped_lock lock(st.mu);
    path = st.localPath;
  }
  if (path.empty()) return false;
  auto loaded = LoadLocalState(path, priv);
  if (!loaded) {
    base::logf("WARN: lokale Kopie nicht lesbar, sie wird beim nächsten Speichern ersetzt: %v", loaded.error());
    return false;
  }
  if (!*loaded) return false;
  LocalCopy& c = **loaded;
  std::scoped_lock lock(st.mu);
  st.doc = MergeDocs(st.doc, c.doc);
  if (st.stateVersion == 0) st.stateVersion = c.version;
  st.dirty = st.dirty || c.dirty;
  for (auto& r : c.release)
    if (std::find(st.releaseQueue.begin(), st.releaseQueue.end(), r) == st.releaseQueue.end())
      st.releaseQueue.push_back(r);
  for (auto& u : c.uploads)
    if (std::find(st.staleUploads.begin(), st.staleUploads.end(), u) == st.staleUploads.end())
      st.staleUploads.push_back(u);
  if (!c.uploads.empty())
    base::logf("lokale Kopie: %d abgebrochene Hochladevorgänge — ihre Blobs werden freigegeben", c.uploads.size());
  if (c.dirty)
    base::logf("lokale Kopie: Änderungen vom letzten Lauf sind noch nicht übertragen — sie gehen mit dem nächsten Push hinaus");
  return c.dirty;
}

base::Status saveLocalCopy(SyncState& st, const cx1::crypto::PrivateKey& priv) {
  LocalCopy snap;
  std::string path;
  std::uint64_t seq;
  {
    std::scoped_lock lock(st.mu);
    if (st.localPath.empty()) return {};
    path = st.localPath;
    snap.doc = st.doc;
    snap.version = st.stateVersion;
    snap.dirty = st.dirty;
    snap.release = st.releaseQueue;
    snap.uploads = st.uploads;
    snap.uploads.insert(snap.uploads.end(), st.staleUploads.begin(), st.staleUploads.end());
    seq = ++st.snapSeq;
  }
  std::scoped_lock lock(st.saveMu);
  if (seq < st.writtenSeq) return {};
  if (auto s = SaveLocalState(path, priv, snap); !s) return s;
  st.writtenSeq = seq;
  return {};
}

base::Status noteChange(SyncState& st, const cx1::crypto::PrivateKey& priv) {
  {
    std::scoped_lock lock(st.mu);
    st.dirty = true;
    ++st.changeGen;
  }
  auto saved = saveLocalCopy(st, priv);
  if (!saved) base::logf("WARN: lokale Kopie: %v", saved.error());
  return saved;
}

bool hasUnpushed(SyncState& st) {
  std::scoped_lock lock(st.mu);
  return st.dirty || !st.releaseQueue.empty() || !st.staleUploads.empty();
}

base::Result<DriveEntry> uploadNoted(const base::Context& ctx, Client& client, const cx1::crypto::PrivateKey& priv,
                                     SyncState& st, base::ByteView data, const std::string& name,
                                     const std::string& mime, const std::string& parent,
                                     const ProgressFunc& onProgress) {
  std::optional<PendingUpload> noted;
  auto onPlan = [&](const std::string& msha, const std::vector<std::string>& chunks) -> base::Status {
    noted = PendingUpload{msha, chunks};
    {
      std::scoped_lock lock(st.mu);
      st.uploads.push_back(*noted);
    }
    auto saved = saveLocalCopy(st, priv);
    if (!saved) {
      std::scoped_lock lock(st.mu);
      std::erase(st.uploads, *noted);
      noted.reset();
    }
    return saved;
  };
  auto e = UploadFile(ctx, client, priv, st.doc, st.mu, data, name, mime, parent, onProgress, onPlan);
  if (!noted) return e;
  {
    std::scoped_lock lock(st.mu);
    std::erase(st.uploads, *noted);
    // A failed upload released what it had uploaded, as far as it could; the
    // note stays for the next release pass, which finds the rest (404 is fine).
    if (!e) st.staleUploads.push_back(*noted);
  }
  if (!e)
    if (auto saved = saveLocalCopy(st, priv); !saved) base::logf("WARN: lokale Kopie: %v", saved.error());
  return e;
}

namespace {

// Releases the blobs of deleted files whose tombstones the relay holds; what
// fails stays queued for the next push or retry.
void releaseAcknowledged(const base::Context& ctx, Client& client, const cx1::crypto::PrivateKey& priv,
                         SyncState& st, const std::vector<std::string>& release) {
  bool releasedAny = false;
  for (const auto& msha : release) {
    auto r = ReleaseFileBlobs(ctx, client, msha);
    if (!r) {
      base::logf("WARN: drive: Blobs von %s noch nicht freigegeben (nächster Versuch mit dem nächsten Abruf): %v",
                 msha.substr(0, 12), r.error());
      continue;
    }
    std::scoped_lock lock(st.mu);
    std::erase(st.releaseQueue, msha);
    releasedAny = true;
  }
  // Uploads an earlier run began and never recorded: released unless the merged
  // document holds their manifest after all.
  std::vector<PendingUpload> stale;
  {
    std::scoped_lock lock(st.mu);
    stale = st.staleUploads;
  }
  for (const auto& u : stale) {
    bool recorded = false;
    {
      std::scoped_lock lock(st.mu);
      for (const auto& [id, f] : st.doc.Files)
        if (f.Msha == u.msha) recorded = true;
    }
    if (!recorded) {
      if (auto r = ReleaseUploadBlobs(ctx, client, u.msha, u.chunks); !r) {
        base::logf("WARN: drive: abgebrochenes Hochladen %s noch nicht freigegeben: %v", u.msha.substr(0, 12),
                   r.error());
        continue;
      }
      base::logf("drive: abgebrochenes Hochladen %s freigegeben (%d Scheiben)", u.msha.substr(0, 12),
                 u.chunks.size());
    }
    std::scoped_lock lock(st.mu);
    std::erase(st.staleUploads, u);
    releasedAny = true;
  }
  if (releasedAny)
    if (auto saved = saveLocalCopy(st, priv); !saved) base::logf("WARN: lokale Kopie: %v", saved.error());
}

}  // namespace

bool doPush(const base::Context& parent, Client& client, const cx1::crypto::PrivateKey& priv, SyncState& st,
            bool onlyIfDirty) {
  std::scoped_lock pushing(st.pushMu);
  auto [ctx, cancel] = parent.withTimeout(PushDeadline);
  std::int64_t ver;
  std::uint64_t gen;
  std::vector<std::string> release;
  base::Result<std::string> sealed = std::string();
  {
    std::unique_lock lock(st.mu);
    if (onlyIfDirty && !st.dirty) {
      // Everything is acknowledged; blobs whose release failed last time go now.
      release = st.releaseQueue;
      lock.unlock();
      releaseAcknowledged(ctx, client, priv, st, release);
      cancel();
      return true;
    }
    ver = st.stateVersion;
    gen = st.changeGen;
    release = st.releaseQueue;
    sealed = SealDoc(priv, st.doc);
  }
  if (!sealed) {
    base::logf("push: seal error: %v", sealed.error());
    cancel();
    return false;
  }
  for (int attempt = 1; attempt <= PushAttempts; attempt++) {
    auto pushed = client.PushState(ctx, ver, *sealed);
    if (pushed) {
      {
        std::scoped_lock lock(st.mu);
        st.stateVersion = *pushed;
        if (st.changeGen == gen) st.dirty = false;
      }
      base::logf("push ok: version %d -> %d", ver, *pushed);
      if (auto saved = saveLocalCopy(st, priv); !saved) base::logf("WARN: lokale Kopie: %v", saved.error());
      // The tombstones are on the relay now: other devices drop the entries, so
      // their blobs can go.
      releaseAcknowledged(ctx, client, priv, st, release);
      cancel();
      return true;
    }
    if (!isVersionConflict(pushed.error())) {
      base::logf("push error: %v", pushed.error());
      cancel();
      return false;
    }
    base::logf("push conflict (attempt %d), pulling & merging…", attempt);
    auto state = client.State(ctx);
    if (!state) {
      base::logf("push pull error: %v", state.error());
      continue;
    }
    auto relayDoc = OpenStateDoc(priv, state->State);
    if (!relayDoc) {
      // An unreadable relay document is replaced by this one.
      base::logf("push open error: %v", relayDoc.error());
      ver = state->Version;
      continue;
    }
    if (!*relayDoc) {
      // An empty state cannot be merged and has no error to show.
      base::logf("push open error: %v", "<nil>");
      continue;
    }
    {
      std::scoped_lock lock(st.mu);
      st.doc = MergeDocs(st.doc, **relayDoc);
      st.stateVersion = state->Version;
      gen = st.changeGen;
      release = st.releaseQueue;
      sealed = SealDoc(priv, st.doc);
    }
    if (!sealed) {
      base::logf("push: seal error: %v", sealed.error());
      cancel();
      return false;
    }
    ver = state->Version;
  }
  base::logf("push: max retries exceeded");
  cancel();
  return false;
}

}  // namespace core
