/*
 * Saves a mail attachment to a given path: a background thread fetches the blob, or a manifest and
 * its chunks, through the relay client, streams the bytes into a temporary file in the
 * destination's directory and renames it into place, then posts the outcome to the main loop. A
 * SaveJob shared by the main thread and the worker holds the attachment, the target path, whether
 * replacing is allowed, the cancel flag and the progress widgets. Calls run saveAttachment,
 * saveAttachmentTo, fetchAttachment feeding TempFile::write, TempFile::commit, then finish.
 * Closing the progress dialog cancels the request, and finish turns the status into a toast, a
 * replace question or an offer to open an image.
 */
#include "app/attachments.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/compat/compat.h"
#include "app/dialogs.h"
#include "base/format.h"
#include "base/log.h"
#include "core/chunks.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Bigger than this, a save shows its progress in a small dialog.
constexpr std::int64_t kProgressFrom = 1 << 20;
// The deadline covers the whole fetch, every chunk included, not each request on its own.
constexpr auto kSaveDeadline = 600s;
// The limit is in bytes, not characters.
constexpr std::size_t kMaxName = 200;

// Appends the C library's text for the errno value to a description of the failed step.
base::Error osError(const std::string& what, int err) {
  return base::Error(base::format("%s: %s", what, std::strerror(err)));
}

// lstat does not follow links, so a dangling symlink at the path still counts as existing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/x" gives "/", and a bare name gives ".", so the temporary file always lands
// in the destination's directory.
std::string dirOf(const std::string& path) {
  std::size_t k = path.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return path.substr(0, k);
}

}  // namespace

// ---- widget-free parts ----

std::string safeFileName(std::string_view name) {
  // The last path part, whichever separator the sender's system used.
  std::size_t k = name.find_last_of("/\\");
  // "a\\b/c.txt" becomes "c.txt"; a name ending in a separator leaves an empty string, which later
  // becomes "Anhang".
  if (k != std::string_view::npos) name = name.substr(k + 1);
  std::string out;
  for (char ch : name) {
    auto u = static_cast<unsigned char>(ch);
    // Control bytes and DEL are dropped; bytes above 0x7f are kept, so UTF-8 names survive.
    if (u < 0x20 || u == 0x7f) continue;
    out += ch;
  }
  // No hidden files, no "." or "..", no blanks around the name.
  std::size_t b = out.find_first_not_of(". \t");
  // ".bashrc" becomes "bashrc" and ".." becomes empty.
  out = b == std::string::npos ? "" : out.substr(b);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  if (out.size() > kMaxName) {
    // Cut on a character boundary, keeping the extension when it is short.
    std::string ext;
    // An extension is kept only when the dot sits at most 16 bytes from the end, so a dot early in
    // a long name does not eat the budget.
    if (std::size_t dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= 16) ext = out.substr(dot);
    // Example: 250 bytes ending in ".pdf" give cut = 196; if byte 196 is a UTF-8 continuation
    // byte, cut moves back to that character's lead byte, so no character is split and the result
    // stays at or under 200 bytes.
    std::size_t cut = kMaxName - ext.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out = out.substr(0, cut) + ext;
  }
  // Every input yields a usable name; an empty result falls back to "Anhang".
  if (out.empty()) out = "Anhang";
  return out;
}

// Only the text after the last dot counts, compared case-insensitively: "Foto.JPG" matches,
// "bild.png.exe" and a name without a dot do not.
bool isImageName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff", "avif", "heic"})
    if (ext == e) return true;
  return false;
}

base::Status fetchAttachment(const base::Context& ctx, core::Client& client, const core::Attachment& att,
                             const ByteSink& out, const std::function<void(std::int64_t, std::int64_t)>& progress) {
  // The first blob is the whole content for a plain attachment and the manifest for a chunked one.
  auto blob = client.Blob(ctx, att.SHA256);
  if (!blob) return base::failf("Anhang %q: %w", att.Name, blob.error());
  if (!att.Chunked) {
    // A size of 0 or less means no size is known, so the length is checked only when one is given.
    if (att.Size > 0 && static_cast<std::int64_t>(blob->size()) != att.Size)
      return base::failf("Anhang %q: %d statt %d Bytes", att.Name, blob->size(), att.Size);
    if (auto st = out(*blob); !st) return st;
    // A plain attachment reports progress once, as complete.
    if (progress) progress(static_cast<std::int64_t>(blob->size()), static_cast<std::int64_t>(blob->size()));
    return {};
  }
  auto m = core::ParseManifest(*blob);
  if (!m) return base::failf("Anhang %q: Manifest: %w", att.Name, m.error());
  // The manifest must list exactly the attachment's chunk count and, when a size is known, the
  // same total; otherwise nothing is fetched.
  if (static_cast<std::int64_t>(m->Chunks.size()) != att.Chunks || (att.Size > 0 && m->Size != att.Size))
    return base::failf("Anhang %q: Manifest passt nicht zum Anhang (%d Scheiben, %d Bytes)", att.Name,
                       m->Chunks.size(), m->Size);
  // The running total is checked before each write: with a manifest size of 10 and chunks of 6 and
  // 6 bytes, the second chunk fails at 12 and is never written.
  std::int64_t done = 0;
  for (std::size_t i = 0; i < m->Chunks.size(); ++i) {
    auto part = client.Blob(ctx, m->Chunks[i]);
    if (!part) return base::failf("Anhang %q, Scheibe %d/%d: %w", att.Name, i + 1, m->Chunks.size(), part.error());
    done += static_cast<std::int64_t>(part->size());
    // Never more than the manifest promised: the rest would be written unasked.
    if (done > m->Size) return base::failf("Anhang %q: mehr als %d Bytes", att.Name, m->Size);
    if (auto st = out(*part); !st) return st;
    if (progress) progress(done, m->Size);
  }
  // A short total, such as chunks adding up to 8 of 10 bytes, fails after everything has been
  // written; the caller's TempFile then deletes the partial file.
  if (done != m->Size) return base::failf("Anhang %q: %d von %d Bytes", att.Name, done, m->Size);
  return {};
}

base::Result<TempFile> TempFile::beside(const std::string& dest) {
  std::string tmpl = dirOf(dest) + "/.tovra-save-XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  // mkostemp replaced the X's with the file's unique name, so tmpl becomes the temporary path kept
  // for commit and cleanup.
  if (fd < 0) return base::fail(osError("Temporärdatei in " + dirOf(dest), errno));
  ::fchmod(fd, 0600);
  return TempFile(fd, std::move(tmpl), dest);
}

// The moved-from object is left with no descriptor and marked committed, so its destructor neither
// closes nor deletes what the new object now owns.
TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), tmp_(std::move(o.tmp_)), dest_(std::move(o.dest_)),
      committed_(std::exchange(o.committed_, true)) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  // An uncommitted temporary file is deleted, so a failed or abandoned save leaves nothing beside
  // the destination.
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

base::Status TempFile::write(base::ByteView data) {
  const auto* p = data.data();
  std::size_t left = data.size();
  // write may store fewer bytes than asked; the loop resumes after them and retries calls
  // interrupted by a signal.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(osError("schreiben " + tmp_, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Status TempFile::commit(bool replace) {
  if (fd_ >= 0) {
    // The data is flushed to disk before the rename, so the destination name never points at
    // content that is not stored yet.
    if (::fsync(fd_) != 0) return base::fail(osError("fsync " + tmp_, errno));
    if (::close(fd_) != 0) {
      // The descriptor is marked closed even when close reports an error, so the destructor does
      // not close it a second time.
      fd_ = -1;
      return base::fail(osError("schließen " + tmp_, errno));
    }
    fd_ = -1;
  }
  if (replace) {
    // rename replaces an existing destination in one step.
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return base::fail(osError("umbenennen nach " + dest_, errno));
  } else {
    // Atomically "only if nothing is there": a file that appeared meanwhile is
    // never replaced unasked.
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EEXIST) return base::fail(base::Error(base::format("%s: %s", dest_, ErrFileExists.text), {&ErrFileExists}));
      // EINVAL and ENOSYS mean this file system or kernel does not support the flag; other errors
      // are reported as they are.
      if (err != EINVAL && err != ENOSYS) return base::fail(osError("umbenennen nach " + dest_, err));
      // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
      if (::link(tmp_.c_str(), dest_.c_str()) != 0) {
        err = errno;
        if (err == EEXIST)
          return base::fail(base::Error(base::format("%s: %s", dest_, ErrFileExists.text), {&ErrFileExists}));
        return base::fail(osError("anlegen " + dest_, err));
      }
      ::unlink(tmp_.c_str());
    }
  }
  // Marked committed only after the name is in place, so the destructor no longer deletes
  // anything.
  committed_ = true;
  return {};
}

// ---- the dialogs ----

namespace {

// One save in progress. Widgets only on the main thread and only while the
// progress dialog is open (`dlg` non-null).
struct SaveJob {
  PageHost* host = nullptr;
  core::Attachment att;
  std::string path;
  bool replaceOK = false;
  // Set once by any way of closing the progress dialog; the worker checks it before committing,
  // and finish uses it to report a cancel instead of an error.
  std::atomic<bool> cancelled{false};
  std::function<void()> cancelCtx;  // set before the thread starts
  compat::Dialog* dlg = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* label = nullptr;
  // The last reported progress in thousandths; only its whole-percent part is compared, so the
  // main loop gets at most about one update per percent.
  int lastPermille = -1;  // background thread only
};
using JobPtr = std::shared_ptr<SaveJob>;

void closeProgress(const JobPtr& j) {
  // dlg is cleared before the dialog is closed, so nothing uses the dialog again once its closing
  // starts.
  if (j->dlg) {
    compat::Dialog* d = j->dlg;
    j->dlg = nullptr;
    compat::dialogClose(d);
  }
}

void showProgress(const JobPtr& j) {
  j->dlg = compat::dialogNew("Anhang speichern", 420, -1);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_margin_start(box, 16);
  gtk_widget_set_margin_end(box, 16);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 12);
  j->label = gtk_label_new(("„" + safeFileName(j->att.Name) + "“ wird geladen…").c_str());
  gtk_label_set_wrap(GTK_LABEL(j->label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(j->label), 0);
  j->bar = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(j->bar), TRUE);
  GtkWidget* cancel = gtk_button_new_with_label("Abbrechen");
  gtk_widget_set_halign(cancel, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(box), j->label);
  gtk_box_append(GTK_BOX(box), j->bar);
  gtk_box_append(GTK_BOX(box), cancel);

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new("Anhang speichern", ""));
  compat::toolbarViewAddTopBar(tv, header);
  compat::toolbarViewSetContent(tv, box);
  compat::dialogSetChild(j->dlg, tv);

  // The callbacks hold only a weak reference, so the dialog does not keep the job alive. exchange
  // makes the first close the only one that cancels the context.
  auto stop = [w = std::weak_ptr<SaveJob>(j)] {
    auto j = w.lock();
    if (!j || j->cancelled.exchange(true)) return;
    if (j->cancelCtx) j->cancelCtx();
  };
  g_signal_connect_data(
      cancel, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>([w = std::weak_ptr<SaveJob>(j)] {
        if (auto j = w.lock()) closeProgress(j);
      }),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  // Any way of closing the progress dialog (button, Escape, close) cancels.
  compat::dialogOnClosed(j->dlg, [w = std::weak_ptr<SaveJob>(j), stop] {
    if (auto j = w.lock()) {
      j->dlg = nullptr;
      stop();
    }
  });
  compat::dialogPresent(j->dlg, j->host->window());
}

void offerOpen(PageHost& host, const std::string& path, const std::string& name) {
  compat::alertChoose(host.window(), "„" + name + "“ gespeichert.", {"Schließen", "Öffnen"}, 1, 0,
                      [path](int idx) {
                        if (idx != 1) return;
                        // The default application is launched for a file URI built from the path;
                        // a failure is only logged.
                        GFile* f = g_file_new_for_path(path.c_str());
                        char* uri = g_file_get_uri(f);
                        GError* err = nullptr;
                        if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
                          base::logf("anhang öffnen: %s", err ? err->message : "?");
                          if (err) g_error_free(err);
                        }
                        g_free(uri);
                        g_object_unref(f);
                      });
}

// Main thread: the outcome of the background part.
void finish(const JobPtr& j, std::shared_ptr<TempFile> tmp, base::Status st) {
  // The progress dialog is closed first in every outcome.
  closeProgress(j);
  PageHost& host = *j->host;
  const std::string name = basename(j->path);
  // A no-replace commit found a file at the destination. The held temporary file goes into the
  // question's callback, and answering "Ersetzen" commits it with replace allowed and runs finish
  // again with that result.
  if (!st && st.error().is(ErrFileExists)) {
    // The file appeared while the attachment was loading: ask again.
    compat::alertChoose(host.window(), "„" + name + "“ gibt es inzwischen. Ersetzen?", {"Abbrechen", "Ersetzen"}, 0,
                        0, [j, tmp](int idx) {
                          if (idx != 1) return;  // tmp goes away with its last holder
                          finish(j, nullptr, tmp->commit(true));
                        });
    return;
  }
  if (!st) {
    // A failure after a cancel is reported as a cancel, not as an error.
    if (j->cancelled) {
      base::logf("anhang speichern abgebrochen: %s", j->path);
      host.toast("Speichern abgebrochen");
      return;
    }
    host.errToast(st.error());
    return;
  }
  base::logf("anhang gespeichert: %s (%d Bytes)", j->path, j->att.Size);
  // Images get an offer to open them; any other file gets a toast.
  if (isImageName(name))
    offerOpen(host, j->path, name);
  else
    host.toast("„" + name + "“ gespeichert");
}

}  // namespace

void saveAttachmentTo(PageHost& host, const core::Attachment& att, const std::string& path, bool replaceOK) {
  auto j = std::make_shared<SaveJob>();
  j->host = &host;
  j->att = att;
  j->path = path;
  j->replaceOK = replaceOK;
  auto client = host.client();
  // Without a client, nothing starts: no job runs and no temporary file is created.
  if (!client) {
    host.errToast(base::Error("keine Verbindung zum Relay"));
    return;
  }
  // cancelCtx must be set before the thread starts, because the progress dialog can call it at any
  // time.
  auto [ctx, cancel] = base::Context::background().withTimeout(kSaveDeadline);
  j->cancelCtx = cancel;
  // Chunked attachments and those over 1 MiB get the progress dialog; smaller ones only a status
  // line.
  if (att.Chunked || att.Size > kProgressFrom) showProgress(j);
  else host.setStatus("Lade „" + safeFileName(att.Name) + "“…");

  // The thread holds its own reference to the job, so the job lives until finish has run on the
  // main loop, even after the dialog is gone.
  std::thread([j, client = std::move(client), ctx = ctx, cancel = cancel] {
    std::shared_ptr<TempFile> tmp;
    base::Status st = [&]() -> base::Status {
      auto t = TempFile::beside(j->path);
      if (!t) return base::fail(t.error());
      tmp = std::make_shared<TempFile>(std::move(*t));
      auto got = fetchAttachment(
          ctx, *client, j->att, [&](base::ByteView part) { return tmp->write(part); },
          [&](std::int64_t done, std::int64_t total) {
            // Example: 5 MB of 20 MB gives permille 250, percent bucket 25. Since -1 / 10 is 0,
            // nothing is posted until the first percent is reached.
            int permille = total > 0 ? static_cast<int>(done * 1000 / total) : 1000;
            if (permille / 10 == j->lastPermille / 10) return;
            j->lastPermille = permille;
            postToMain([j, permille, done, total] {
              // The dialog may have been closed while this update was queued.
              if (!j->bar) return;
              if (!j->dlg) return;
              gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(j->bar), permille / 1000.0);
              gtk_progress_bar_set_text(GTK_PROGRESS_BAR(j->bar),
                                        base::format("%.1f von %.1f MB", done / 1048576.0, total / 1048576.0).c_str());
            });
          });
      if (!got) return got;
      // A cancel that arrived after the last chunk still keeps the file from being committed.
      if (j->cancelled) return base::fail(base::Error("abgebrochen"));
      return tmp->commit(j->replaceOK);
    }();
    // The context's cancel is called in every outcome to release it before the result goes to the
    // main loop.
    cancel();
    // tmp goes to the main thread too, so a file refused for an existing name can still be
    // committed if the user chooses to replace it.
    postToMain([j, tmp = std::move(tmp), st = std::move(st)]() mutable { finish(j, std::move(tmp), std::move(st)); });
  }).detach();
}

void saveAttachment(PageHost& host, const core::Attachment& att) {
  const std::string suggested = safeFileName(att.Name);
  compat::fileSaveDialog(host.window(), "Anhang speichern", suggested, [&host, att](std::string path) {
    // GTK's save dialog asked before it let an existing name be chosen.
    saveAttachmentTo(host, att, path, exists(path));
  });
}

}  // namespace app
