#pragma once
// Saving a received attachment: fetched (chunked ones reassembled), every part
// checked against its SHA-256, written where the user chooses.
#include "app/pagehost.h"
#include "core/mail.h"

namespace app {

// Asks where to save att and writes it there (mode 0600, no overwrite without
// asking), with progress for large files.
void saveAttachment(PageHost& host, const core::Attachment& att);

}  // namespace app
