/*
 * Resolves paths under the TOVRA_TESTDATA directory and reads test vectors as text, bytes or JSON,
 * throwing when a file is missing or hex is malformed. The interop manifest is parsed once on
 * first use, then shared through a function-local static.
 */
#pragma once
// Access to the shared test vectors and small test helpers.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"

namespace testdata {

inline std::string path(const std::string& rel) { return std::string(TOVRA_TESTDATA) + "/" + rel; }

inline std::string readText(const std::string& rel) {
  std::ifstream in(path(rel), std::ios::binary);
  if (!in) throw std::runtime_error("missing test data: " + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline base::Bytes readBytes(const std::string& rel) { return base::toBytes(readText(rel)); }

inline nlohmann::json readJson(const std::string& rel) { return nlohmann::json::parse(readText(rel)); }

inline const nlohmann::json& manifest() {
  static const nlohmann::json m = readJson("interop/manifest.json");
  return m;
}

inline base::Bytes hex(const std::string& s) {
  auto r = base::hexDecode(s);
  if (!r) throw std::runtime_error("bad hex in test data: " + s);
  return *r;
}

}  // namespace testdata
