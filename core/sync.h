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
#include "core/mail.h"
#include "core/statedoc.h"

namespace core {

struct SyncState {
  std::mutex mu;  // guards every field below
  StateDoc doc = EmptyDoc();
  std::int64_t stateVersion = 0;  // the relay's version that doc was last merged with or pushed as
  std::int64_t cursor = 0;        // highest inbox sequence number decoded so far
  std::int64_t balanceMsat = 0;
  std::vector<std::shared_ptr<const Mail>> mails;  // newest batch first
  std::unordered_map<std::string, std::shared_ptr<const Mail>> byID;
  bool firstLoad = false;  // set by the first successful poll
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

// Places the new mails ahead of the held ones and indexes them (takes st.mu).
void acceptMails(SyncState& st, const std::vector<std::shared_ptr<const Mail>>& fresh);

// The retry delay after one more failed poll: 10 s, doubling, at most 900 s.
std::chrono::seconds nextBackoff(std::chrono::seconds current);

// Seals doc and pushes it with the last seen version; on a version conflict pulls,
// merges and tries again, three attempts in all. Failures are only logged; the
// result says whether the relay took the document.
bool doPush(const base::Context& parent, Client& client, const cx1::crypto::PrivateKey& priv, SyncState& st);

}  // namespace core
