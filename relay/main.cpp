// tovra-relay: the local development and test relay.
#include <string>
#include <vector>

#include "relay/commands.h"

int main(int argc, char** argv) {
  return relay::Main(std::vector<std::string>(argv + 1, argv + argc));
}
