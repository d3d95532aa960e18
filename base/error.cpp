/*
 * Builds Errors whose kind lists follow their %w operands, and turns errno values into messages
 * worded like Go's os package, tagging a missing file with ErrNotExist.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error verrorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::vector<const Kind*> kinds;
  // Only operands that stand at a %w keep their kinds; find them by position.
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size() && it != args.end(); i++) {
    if (fmt[i] != '%') continue;
    std::size_t j = i + 1;
    // Flags, width and precision are skipped so that "%-10w" still counts as a %w; a "%%" consumes
    // no operand, which keeps the iterator on the operand vformat prints at each verb.
    while (j < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[j])) || fmt[j] == '-' ||
                              fmt[j] == '.'))
      j++;
    if (j >= fmt.size()) break;
    if (fmt[j] == '%') {
      i = j;
      continue;
    }
    if (fmt[j] == 'w') {
      if (it->t == FmtArg::T::Err) kinds.insert(kinds.end(), it->e->kinds().begin(), it->e->kinds().end());
      if (it->t == FmtArg::T::Kind) kinds.push_back(it->k);
    }
    ++it;
    i = j;
  }
  return Error(vformat(fmt, args), std::move(kinds));
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // The first letter is lowercased so the system text reads naturally after "op path: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg = std::string(op) + " " + std::string(path) + ": " + text;
  if (err == ENOENT) return Error(std::move(msg), {&ErrNotExist});
  return Error(std::move(msg));
}

}  // namespace base
