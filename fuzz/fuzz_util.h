#pragma once
// Shared by the fuzz targets: the fixed keys the seeds were made with and a
// check that stops the run loudly, so a broken round trip counts as a finding.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "cx1/crypto.h"

namespace fuzzutil {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// A key from the shared test vectors (TOVRA_TESTDATA/interop/keys/NAME.pem).
inline cx1::crypto::PrivateKey testKey(const char* name) {
  auto pem = base::readFile(std::string(TOVRA_TESTDATA) + "/interop/keys/" + name + ".pem");
  check(pem.has_value(), "test key readable");
  auto key = cx1::crypto::LoadPrivatePEM(*pem);
  check(key.has_value(), "test key parses");
  return *key;
}

// A fresh directory under /tmp, removed when the run ends.
inline std::string tempDir(const std::string& prefix) {
  struct Remover {
    std::vector<std::string> dirs;
    ~Remover() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Remover remover;
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  check(mkdtemp(tmpl.data()) != nullptr, "temp dir");
  remover.dirs.push_back(tmpl);
  return tmpl;
}

}  // namespace fuzzutil
