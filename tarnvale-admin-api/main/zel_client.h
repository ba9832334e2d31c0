#pragma once
// The relay tunnel's start at program start, after the routes and before
// the listener.

namespace tadmin::main {

// With ADMIN_RELAY_SERVICE_URL empty the relay tunnel is off and this
// returns at once. Otherwise it says in one line that this build runs no
// relay tunnel, and the program serves without one.
void startZelClient();

}  // namespace tadmin::main
