#include "tarnvale-vpn-server/internal/session/shutdown.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lib/async/contain.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::session {
namespace {

namespace asio = boost::asio;

constexpr uint8_t kLogoutDropped = 0;
// A client may open a tunnel while the first ones close; a few passes catch it.
constexpr int kPasses = 3;

[[noreturn]] void ExitNow() {
  std::fflush(stdout);
  ::_exit(0);  // other threads may be running: no static destructors
}

void Arm(const std::shared_ptr<asio::signal_set>& signals, bool closing) {
  signals->async_wait([signals, closing](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (closing) ExitNow();
    Arm(signals, true);
    asio::co_spawn(
        signals->get_executor(),
        []() -> asio::awaitable<void> {
          co_await CloseAllTunnels();
          ExitNow();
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
      co_await CloseSess(row.Token, kLogoutDropped);
      ++closed;
    }
  }
  co_return closed;
}

void StopOnSignals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  Arm(signals, false);
}

}  // namespace tvpn::internal::session
