#pragma once
// A small command-line reader: positional words and "--flag value" / "--flag=value"
// options, with boolean switches declared up front.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::vector<std::string>> opts;

  std::optional<std::string> get(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  bool has(const std::string& name) const { return opts.count(name) > 0; }
  std::vector<std::string> all(const std::string& name) const {
    auto it = opts.find(name);
    return it == opts.end() ? std::vector<std::string>{} : it->second;
  }
  base::Result<std::string> need(const std::string& name) const {
    auto v = get(name);
    if (!v || v->empty()) return base::failf("missing --%s", name);
    return *v;
  }
};

inline base::Result<Args> parseArgs(const std::vector<std::string>& argv, const std::set<std::string>& switches) {
  Args a;
  for (std::size_t i = 0; i < argv.size(); i++) {
    const std::string& w = argv[i];
    if (w == "--") {
      a.words.insert(a.words.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      std::string name = w.substr(2);
      auto eq = name.find('=');
      if (eq != std::string::npos) {
        a.opts[name.substr(0, eq)].push_back(name.substr(eq + 1));
      } else if (switches.count(name)) {
        a.opts[name].push_back("true");
      } else {
        if (i + 1 >= argv.size()) return base::failf("flag --%s needs a value", name);
        a.opts[name].push_back(argv[++i]);
      }
      continue;
    }
    a.words.push_back(w);
  }
  return a;
}

}  // namespace cli
