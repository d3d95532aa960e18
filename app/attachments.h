#pragma once
// Saving a received attachment: fetched (chunked ones reassembled), every part
// checked against its SHA-256, written where the user chooses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/pagehost.h"
#include "base/context.h"
#include "base/error.h"
#include "core/client.h"
#include "core/mail.h"

namespace app {

// Asks where to save att and writes it there (mode 0600, no overwrite without
// asking), with progress for large files.
void saveAttachment(PageHost& host, const core::Attachment& att);

// The part of saveAttachment after the save dialog: fetches att in the
// background and writes it to path. replaceOK says the user already agreed to
// replace a file at path; a file that appears there meanwhile is asked about.
void saveAttachmentTo(PageHost& host, const core::Attachment& att, const std::string& path, bool replaceOK);

// ---- widget-free parts ----

// The file name to suggest for a sender's attachment name: no path parts, no
// control characters, no leading dots, at most 200 bytes; never empty.
std::string safeFileName(std::string_view name);

// Whether the name looks like an image the system viewer can show.
bool isImageName(std::string_view name);

// Fetches att from the relay into out, in content order: a plain blob, or the
// chunks its manifest lists. Every blob is checked against its digest (by
// Client::Blob); the manifest must match the attachment's size and chunk
// count, and the parts must add up to exactly that size. progress (optional)
// gets the bytes done and the total after each part.
using ByteSink = std::function<base::Status(base::ByteView)>;
base::Status fetchAttachment(const base::Context& ctx, core::Client& client, const core::Attachment& att,
                             const ByteSink& out,
                             const std::function<void(std::int64_t done, std::int64_t total)>& progress = {});

// A private (0600) temporary file beside its destination; removed unless
// committed.
class TempFile {
 public:
  // Creates the file in the directory of dest.
  static base::Result<TempFile> beside(const std::string& dest);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  base::Status write(base::ByteView data);
  // Flushes and moves the file to dest. Without replace an existing dest is
  // left alone and the answer is ErrFileExists (the file stays uncommitted).
  base::Status commit(bool replace);
  const std::string& path() const { return tmp_; }

 private:
  TempFile(int fd, std::string tmp, std::string dest) : fd_(fd), tmp_(std::move(tmp)), dest_(std::move(dest)) {}
  int fd_ = -1;
  std::string tmp_, dest_;
  bool committed_ = false;
};

inline constexpr base::Kind ErrFileExists{"file exists"};

}  // namespace app
