// The background sync loop and the delayed state push.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "app/app.h"
#include "app/compose.h"
#include "app/listlogic.h"
#include "app/notify.h"
#include "base/format.h"
#include "base/log.h"
#include "core/localstate.h"
#include "core/mailstore.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// How often a waiting sync loop looks for a "refresh now".
constexpr auto kRefreshCheck = 200ms;

std::string clockHMS() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool envIs1(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// The connected status line, with the note while changes wait for the relay.
std::string connectedStatus(app::App& a) {
  std::size_t count;
  bool pending;
  {
    std::scoped_lock lock(a.mu);
    count = a.st.mails.size();
    pending = a.st.dirty;
  }
  std::string text = base::format("verbunden · %d Mails · zuletzt %s", count, clockHMS());
  if (pending) text += std::string(" · ") + core::PendingNote;
  return text;
}

// How many mails the start showed from the local store (0 = none).
std::atomic<std::size_t> storedShown{0};

// Opens the account's mail store and shows what it holds, before the relay is
// asked for anything: the window has the last session's mails at once, also
// when the relay is away. Only the entries after the stored ones are fetched.
void loadMailStore(App& a) {
  const std::string path = core::MailStorePath(*a.cfg, *a.priv);
  if (path.empty()) return;
  auto store = core::MailStore::Open(path, core::MailStoreOwner(*a.priv));
  if (!store) {
    base::logf("WARN: %v — Mails werden nur im Speicher gehalten", store.error());
    return;
  }
  {
    std::scoped_lock lock(a.mu);
    a.st.store = std::move(*store);
  }
  auto mails = core::loadStoredMails(a.st, *a.priv);
  if (!mails) {
    base::logf("WARN: %v", mails.error());
    return;
  }
  if (mails->empty()) return;
  storedShown = mails->size();
  postToMain([&a, mails = std::move(*mails)] {
    core::acceptMails(a.st, mails);
    if (!a.win) return;
    a.modelChanged();
    a.setStatus(base::format("%s gespeichert · rufe ab…", plural(static_cast<std::int64_t>(mails.size()), "Mail", "Mails")));
  });
}

}  // namespace

void App::syncLoop() {
  // The local copy first: what the last run could not push goes out with the
  // first poll's push.
  if (priv) {
    {
      std::scoped_lock lock(mu);
      if (st.localPath.empty() && cfg) st.localPath = core::LocalStatePath(*cfg, *priv);
    }
    if (core::loadLocalCopy(st, *priv))
      postToMain([this] {
        if (win) setStatus(std::string("Änderungen vom letzten Lauf: ") + core::PendingNote);
      });
    loadMailStore(*this);
  }
  for (;;) {
    const auto delay = poll();
    // The wait is cut into short steps so that "refresh now" is seen soon, while
    // quit still ends it at once.
    const auto until = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (quit.waitFor(std::min<std::chrono::steady_clock::duration>(left, kRefreshCheck))) {
        base::logf("sync-loop beendet");
        return;
      }
      if (refreshWanted.exchange(false)) {
        base::logf("sync: jetzt abrufen");
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
  }
}

void App::refreshNow() { refreshWanted = true; }

std::chrono::seconds App::poll() {
  auto [ctx, cancel] = base::Context::background().withTimeout(core::PollDeadline);
  auto st = pollOnce(ctx);
  cancel();
  auto failed = [this](const std::string& what, const base::Error& err) {
    std::chrono::seconds d;
    bool pending;
    {
      std::scoped_lock lock(mu);
      backoff = core::nextBackoff(backoff);
      d = backoff;
      pending = this->st.dirty;
    }
    base::logf("%s: %v — erneuter Versuch in %s", what, err, base::formatDuration(d));
    std::string text = what == "sync-fehler" ? base::format("verbindung getrennt — erneuter Versuch in %ds", d.count())
                                             : base::format("verbunden · %s — erneuter Versuch in %ds",
                                                            core::PendingNote, d.count());
    if (pending && what == "sync-fehler") text += std::string(" · ") + core::PendingNote;
    // Before the first poll succeeded, only what the store held is there.
    bool offline;
    {
      std::scoped_lock lock(mu);
      offline = what == "sync-fehler" && !this->st.firstLoad && this->st.store;
    }
    if (offline)
      text += base::format(" · offline: %s gespeichert, nur lesen",
                           plural(static_cast<std::int64_t>(storedShown.load()), "Mail", "Mails"));
    postToMain([this, text] {
      if (win) setStatus(text);
    });
    return d;
  };
  if (!st) return failed("sync-fehler", st.error());

  // Changes the relay has not acknowledged (a push that failed, or the last
  // run's) are retried here, with the poll's back-off, until the relay takes them.
  bool retry;
  {
    std::scoped_lock lock(mu);
    retry = (this->st.dirty || !this->st.releaseQueue.empty() || !this->st.staleUploads.empty()) && !pushArmed;
  }
  if (retry) {
    auto c = client();
    if (c && priv && !core::doPush(base::Context::background(), *c, *priv, this->st, true))
      return failed("push-fehler", base::Error(std::string(core::PendingNote)));
    postToMain([this] {
      if (win) setStatus(connectedStatus(*this));
    });
  }

  std::scoped_lock lock(mu);
  backoff = 0s;
  if (inboxMore.exchange(false)) return 0s;
  const bool never = lastInteraction == std::chrono::steady_clock::time_point{};
  if (never || std::chrono::steady_clock::now() - lastInteraction >= 60s) return 60s;
  return 10s;
}

base::Status App::pollOnce(const base::Context& ctx) {
  auto c = client();
  if (!c || !priv) return base::failf("no relay client");
  auto res = core::pollOnce(ctx, *c, *priv, st);
  if (!res) return std::unexpected(res.error());
  auto fresh = std::move(res->fresh);
  const auto balance = res->balanceMsat;
  const bool first = res->firstPoll;
  inboxMore = res->more;
  // A store reset (the stored mails were another relay's) emptied st.mails;
  // applyUI's rebuild shows only this poll's.
  postToMain([this, fresh = std::move(fresh), balance, first]() mutable { applyUI(std::move(fresh), balance, first); });
  return {};
}

void App::applyUI(std::vector<std::shared_ptr<const core::Mail>> fresh, std::int64_t balanceMsat, bool firstPoll) {
  // The mails are the account's state whether or not the window still exists.
  core::acceptMails(st, fresh);
  if (!win) return;
  // The mails there at start are no news; what arrives later is told while the
  // window is in the background.
  if (!firstPoll) notifyNewMail(*this, gapp, fresh);
  gtk_label_set_text(GTK_LABEL(balanceLabel), base::format("Guthaben: %d sats", balanceMsat / 1000).c_str());
  // Every page rebuilds what it shows from the new state.
  modelChanged();
  setStatus(connectedStatus(*this));
  // The first poll parsed and decoded up to a whole page of mails; hand the
  // freed buffers back to the system instead of keeping them in the heap.
  if (firstPoll) malloc_trim(0);

  // End-to-end hook: sends one mail through the compose dialog (only with
  // TOVRA_TEST_COMPOSE set).
  if (firstPoll) composeTestHook(this);

  if (firstPoll && envIs1("TOVRA_DEMO")) {
    bool start;
    {
      std::scoped_lock lock(mu);
      start = !demoStarted;
      demoStarted = true;
    }
    if (start) {
      runDemo();
      runM3Demo();
    }
  }
}

void App::schedulePush() {
  std::uint64_t gen;
  {
    std::scoped_lock lock(mu);
    // Re-arming stops the pending timer: it wakes, sees a newer generation and
    // does nothing. A timer that already fired runs its push to the end.
    gen = ++pushTimer;
    pushArmed = true;
  }
  // On disk before anything is pushed: a push that fails, a relay that is away
  // or the end of the program cannot lose the change any more.
  if (priv) core::noteChange(st, *priv);
  std::thread([this, gen] {
    std::this_thread::sleep_for(core::PushDelay);
    {
      std::scoped_lock lock(mu);
      if (gen != pushTimer || !pushArmed) return;
      pushArmed = false;
    }
    doPush();
  }).detach();
}

void App::doPush() {
  auto c = client();
  if (!c || !priv) return;
  if (core::doPush(base::Context::background(), *c, *priv, st)) return;
  // The sync loop retries with its back-off; a loop that is not backing off
  // is woken, so the retry does not wait for the next regular poll.
  bool idle;
  {
    std::scoped_lock lock(mu);
    idle = backoff.count() == 0;
  }
  if (idle) refreshNow();
  postToMain([this] {
    if (win) setStatus(core::PendingNote);
  });
}

void App::flushPendingPush() {
  {
    std::scoped_lock lock(mu);
    pushArmed = false;
    ++pushTimer;
  }
  auto c = client();
  if (!c || !priv || !core::hasUnpushed(st)) return;
  if (core::doPush(base::Context::background(), *c, *priv, st, true)) return;
  std::string where;
  {
    std::scoped_lock lock(mu);
    where = st.localPath;
  }
  if (where.empty())
    base::logf("WARN: Änderungen nicht übertragen — der Relay war beim Beenden nicht erreichbar");
  else
    base::logf("WARN: Änderungen nicht übertragen — sie bleiben in %s und gehen beim nächsten Start hinaus", where);
}

}  // namespace app
