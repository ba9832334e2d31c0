#include "tarnvale-vpn-server/internal/session/shutdown.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lib/async/contain.h"
#include "lib/mongo/record_queue.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::session {
namespace {

namespace asio = boost::asio;

// A client may open a tunnel while the first ones close; a few passes catch it.
constexpr int kPasses = 3;

[[noreturn]] void ExitNow() {
  std::fflush(stdout);
  ::_exit(0);  // other threads may be running: no static destructors
}

// The closing records and what the record queue still holds are written
// first, within a few seconds. The sanitized build stops the loop instead of
// exiting, so that main returns and the leak check at exit looks at a
// process that freed what it owns.
void Finish(asio::io_context& io) {
  tv::mongo::StopRecords(std::chrono::seconds(5));
#ifdef TV_SANITIZE
  std::fflush(stdout);
  io.stop();
#else
  (void)io;
  ExitNow();
#endif
}

void Arm(asio::io_context& io, const std::shared_ptr<asio::signal_set>& signals, bool closing) {
  signals->async_wait([&io, signals, closing](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (closing) ExitNow();
    Arm(io, signals, true);
    asio::co_spawn(
        io,
        [&io]() -> asio::awaitable<void> {
          co_await CloseAllTunnels();
          Finish(io);
        },
        tv::async::LogFailure("shutdown: closing the tunnels"));
  });
}

}  // namespace

asio::awaitable<std::size_t> CloseAllTunnels() {
  std::size_t closed = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto rows = GetOnlineSession();
    if (rows.empty()) break;
    for (const auto& row : rows) {
      co_await CloseSess(row.Token, model::LogoutDropped);
      ++closed;
    }
  }
  co_return closed;
}

void StopOnSignals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  Arm(io, signals, false);
}

}  // namespace tvpn::internal::session
