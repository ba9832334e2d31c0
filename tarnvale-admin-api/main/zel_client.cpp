/*
 * Prints one flushed line to standard output when a relay address is configured, and otherwise
 * does nothing.
 */
#include "tarnvale-admin-api/main/zel_client.h"

#include <cstdio>

#include "tarnvale-admin-api/config/config.h"

namespace tadmin::main {

void startZelClient() {
  if (config::Get().RelayServiceUrl.empty()) return;
  std::printf("relay tunnel not started: this build has no relay tunnel client\n");
  std::fflush(stdout);
}

}  // namespace tadmin::main
