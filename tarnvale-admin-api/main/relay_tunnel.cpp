#include "tarnvale-admin-api/main/relay_tunnel.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnvale-admin-api/common/zel/client/sabrik.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/identity/account_sync.h"
#include "tarnvale-admin-api/utils/relay_service_client.h"
#include "tarnvale-admin-api/utils/relay_control.h"

namespace tadmin::main {
namespace {

namespace asio = boost::asio;
namespace client = common::zel::client;

// The tunnel client of this process.
class SabrikTunnel : public utils::RelayTunnel {
 public:
  explicit SabrikTunnel(asio::io_context& io) : io_(io) {}
  std::expected<std::string, std::string> Render(model::zel::ClientConfig& record) override {
    auto text = client::RenderConfig(record);
    if (!text) return std::unexpected(text.error().What());
    return *text;
  }
  asio::awaitable<std::expected<void, std::string>> Start(std::string text) override {
    auto r = co_await client::StartZelClientBySabrik(io_, std::move(text));
    if (!r) co_return std::unexpected(r.error().What());
    co_return std::expected<void, std::string>{};
  }
  std::expected<void, std::string> Reload(std::string text) override {
    auto r = client::ReloadZelClientBySabrik(text);
    if (!r) return std::unexpected(r.error().What());
    return {};
  }
  void Stop() override { client::StopZelClientBySabrik(); }

 private:
  asio::io_context& io_;
};

}  // namespace

void startZelClient(asio::io_context& io) {
  if (config::Get().RelayServiceUrl.empty()) return;
  auto control = std::make_shared<utils::RelayControl>(io.get_executor(), std::make_shared<SabrikTunnel>(io),
                                                       [] { return utils::FetchZelConfig(); });
  utils::SetRelayControl(control);

  // The listener is not open yet: the fetch runs on a loop of its own.
  asio::io_context once;
  auto fetched = asio::co_spawn(once, utils::FetchZelConfig(), asio::use_future);
  once.run();
  auto record = fetched.get();
  if (!record) {
    std::printf("relay configuration not fetched, running without a relay tunnel: %s\n", record.error().c_str());
    std::fflush(stdout);
    return;
  }
  control->Boot(std::move(*record), [] { ::_exit(1); });  // other threads run: no static destructors
}

void stopOnSignals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  signals->async_wait([&io, signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(
        io,
        [&io]() -> asio::awaitable<void> {
          client::StopZelClientBySabrik();
          asio::steady_timer t(io);
          for (int i = 0; i < 100 && client::ZelClientRunning(); ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
          }
          // The client's run ends before its proxies' tasks do; their sessions
          // close on the loop, which must still run then.
          t.expires_after(std::chrono::milliseconds(200));
          co_await t.async_wait(asio::use_awaitable);
          // The directory sync's scheduler lives in a static; it must end while the loop it runs on exists.
          (void)controller::identity::ReplaceSyncJob(io.get_executor(), std::nullopt, {});
          std::fflush(stdout);
          io.stop();
        },
        asio::detached);
  });
}

}  // namespace tadmin::main
