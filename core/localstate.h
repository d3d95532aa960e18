#pragma once
// The account's state document kept on disk between runs: what the user changed
// must survive a relay that is away, a failed push and the program's end. The
// document is sealed for the account's own key exactly like the relay's copy,
// so nothing readable lands on disk; beside it stand the relay version it is
// based on, whether it holds changes the relay has not acknowledged, and the
// manifests of deleted drive files whose blobs are still to be released.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/statedoc.h"
#include "cx1/crypto.h"

namespace core {

// The blobs a drive upload puts on the relay, noted before its first request:
// an upload cut short (the process killed) leaves them without an entry, and
// the next run releases them.
struct PendingUpload {
  std::string msha;                 // the manifest's digest
  std::vector<std::string> chunks;  // the chunks' digests
  bool operator==(const PendingUpload&) const = default;
};

struct LocalCopy {
  StateDoc doc;
  std::int64_t version = 0;  // the relay version doc was last merged with or pushed as
  bool dirty = false;        // holds changes the relay has not acknowledged
  std::vector<std::string> release;  // manifest digests of deleted files, released after the push
  std::vector<PendingUpload> uploads;  // drive uploads begun and not recorded
};

// ${XDG_DATA_HOME:-$HOME/.local/share}/tovra/state/NAME-HASH.state, where HASH
// stands for the relay, the account and its key; empty when neither variable is set.
std::string LocalStatePath(const Config& cfg, const cx1::crypto::PrivateKey& priv);

// Nothing for a missing file; an error for one that cannot be read or opened.
base::Result<std::optional<LocalCopy>> LoadLocalState(const std::string& path, const cx1::crypto::PrivateKey& priv);

// Written beside the file and renamed over it after an fsync, mode 0600 in a
// 0700 directory: a crash leaves the old copy or the new one, never half of one.
base::Status SaveLocalState(const std::string& path, const cx1::crypto::PrivateKey& priv, const LocalCopy& copy);

}  // namespace core
