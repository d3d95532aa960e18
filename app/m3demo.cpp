// The scripted walk through the address book, the drive and the settings, and
// the check that a file another device put into the drive decrypts here to the
// same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/abpage.h"
#include "app/drivepage.h"
#include "app/mailpane.h"
#include "base/encoding.h"
#include "base/log.h"
#include "core/drive.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both give an empty string, which the callers treat as off.
std::string envStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A one-shot main-loop timer that skips its step once the window is gone.
void afterMs(App* a, guint ms, std::function<void()> step) {
  struct timed {
    App* a;
    std::function<void()> fn;
  };
  // The callback adopts the heap record into a unique_ptr, so the record is freed whether the step
  // runs or is skipped.
  g_timeout_add_once(
      ms,
      [](gpointer data) {
        std::unique_ptr<timed> t(static_cast<timed*>(data));
        if (t->a->win) t->fn();
      },
      new timed{a, std::move(step)});
}

// Written next to the target and renamed over it, so a link planted at the
// fixed /tmp name is replaced rather than followed.
void writeShaFile(const std::string& path, const std::string& text) {
  std::string tmpl = path + ".XXXXXX";
  // mkstemp replaces the X suffix with a unique name and creates the file exclusively.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  // A failed chmod, short write or close leaves the target untouched and removes the temporary
  // file.
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) ::unlink(tmpl.c_str());
}

}  // namespace

void App::runM3Demo() {
  const std::string expect = envStr("TOVRA_M3EXPECT_SHA");
  const bool walk = envStr("TOVRA_M3DEMO") == "1";
  // Without the walk, only the download check runs, six seconds after start, and only when an
  // expected digest is set.
  if (!walk) {
    if (expect.empty()) return;
    afterMs(this, 6000, [this] {
      base::logf("m3ev:drv");
      switchFolder("drv");
      m3ExpectDownload();
    });
    return;
  }
  base::logf("m3-demo: säe Kontakt + Laufwerk über die GUI-Pfade");
  afterMs(this, 3000, [this] {
    base::logf("m3ev:seed");
    std::string belege;
    {
      // Contacts and folders are written into the document under mu; documentChanged runs after
      // the lock is released.
      std::scoped_lock lock(mu);
      core::Contact a;
      a.ID = "m3demo1";
      a.Name = "Erika Beispiel";
      a.Given = "Erika";
      a.Org = "Familie";
      a.Lnaddr = "erika@ln.example.invalid";
      a.Pubkey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
      st.doc.SaveContact(a);
      core::Contact b;
      b.ID = "m3demo2";
      b.Name = "Max Platzhalter";
      b.Email = "max@example.invalid";
      st.doc.SaveContact(b);
      belege = core::Mkdir(st.doc, "belege", "").ID;
      // The second folder goes inside the first, using the ID that Mkdir returned.
      core::Mkdir(st.doc, "urlaubsfotos", belege);
    }
    documentChanged();
    if (drvPage) drvPage->enterFolder(belege);
    if (::access("/tmp/m3-zufall.bin", F_OK) == 0 && drvPage)
      drvPage->uploadPath("/tmp/m3-zufall.bin");
    else
      base::logf("m3-demo: /tmp/m3-zufall.bin fehlt — Upload skipped");
  });
  // The later steps follow at fixed delays from start, each switching to its page first.
  afterMs(this, 9000, [this] {
    base::logf("m3ev:ab");
    switchFolder("ab");
    if (contactsPage) contactsPage->showContact("m3demo1");
  });
  afterMs(this, 16000, [this] {
    base::logf("m3ev:drv");
    switchFolder("drv");
    m3ExpectDownload();
  });
  afterMs(this, 22000, [this] {
    base::logf("m3ev:cfg");
    switchFolder("cfg");
    refreshStatement();
  });
  afterMs(this, 28000, [this] {
    base::logf("m3ev:suche");
    switchFolder("inbox");
    if (mailPane) mailPane->search("Seed");
  });
}

void App::m3ExpectDownload() {
  const std::string want = envStr("TOVRA_M3EXPECT_SHA");
  if (want.empty()) return;
  // The download runs on its own thread with a two-minute limit, so the main loop keeps running;
  // cancel is called on every path out.
  std::thread([this, want] {
    auto [ctx, cancel] = base::Context::background().withTimeout(120s);
    std::string id;
    {
      std::scoped_lock lock(mu);
      // When several live files carry that name, the last one in the map's iteration order is
      // taken.
      for (const auto& [fid, e] : st.doc.Files)
        if (e.Gone == 0 && e.Kind == "f" && e.Name == "pwa-reply.bin") id = fid;
    }
    if (id.empty()) {
      base::logf("m3dl: pwa-reply.bin nicht gefunden");
      cancel();
      return;
    }
    auto c = client();
    auto data = core::DownloadFile(ctx, *c, *priv, st.doc, mu, id);
    cancel();
    if (!data) {
      base::logf("m3dl: %v", data.error());
      return;
    }
    const auto digest = cx1::crypto::Sha256(*data);
    const std::string got = base::hexEncode(digest);
    const std::size_t n = data->size();
    // The plaintext is wiped once its digest and size have been taken.
    base::wipe(data->data(), data->size());
    if (got != want) {
      base::logf("m3dl: MISMATCH got=%s want=%s", got, want);
      return;
    }
    base::logf("m3dl: sha256 ok (%d bytes aus PWA-Upload)", n);
    // The digest file is written only when the hashes match.
    writeShaFile("/tmp/m3-desktop-download.sha", got + "\n");
  }).detach();
}

}  // namespace app
