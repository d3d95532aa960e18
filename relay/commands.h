#pragma once
// The command line of tovra-relay: serve, and the account admin commands that
// work on the database file directly.
#include <string>
#include <vector>

namespace relay {

// args without the program name. Returns the exit status: 0, or 1 after printing
// the error on standard error.
int Main(const std::vector<std::string>& args);

}  // namespace relay
