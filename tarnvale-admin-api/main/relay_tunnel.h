#pragma once
// The relay tunnel's start at program start, after the routes and before
// the listener.

namespace boost::asio {
class io_context;
}

namespace tadmin::main {

// With ADMIN_RELAY_SERVICE_URL empty the relay is off and this returns at
// once. Otherwise it fetches the installation's relay record (a failure is
// one printed line; the program then serves without a tunnel until a
// mapping change brings one up), installs the relay control and hands the
// tunnel to a task on `io`. A failed first login ends the process with
// status 1.
void startZelClient(boost::asio::io_context& io);

// Stops the relay tunnel, waits (up to two seconds) until it has ended, then
// stops `io`: the orderly end of the sanitized build, whose leak check runs
// when main returns. The tunnel must not outlive the context it runs on.
void stopOnSignals(boost::asio::io_context& io);

}  // namespace tadmin::main
