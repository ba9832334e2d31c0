/*
 * Runs the gateway's admin API inside the test process on a loopback port and points the admin
 * API's settings at it. The constructor installs gateway settings, builds the address pool, starts
 * the server and only then publishes its URL. Sessions made through Login are kept in made_ so
 * that the destructor can close them before io_ goes away. Both sets of settings are shared by the
 * process, so they outlast a single call.
 */
#include "tests/gateway_api_double/gateway_api_double.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/async/pools.h"
#include "lib/http/server.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/adminapi/adminapi.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"

namespace tests::gateway_api_double {

namespace asio = boost::asio;

GatewayApiDouble::GatewayApiDouble(Clock clock) {
  tvpn::config::Settings g;
  g.Ipv4CIDR = "192.0.2.0/24";
  g.Ipv4Gateway = "192.0.2.1";
  g.Ipv4Start = "192.0.2.10";
  g.Ipv4End = "192.0.2.250";
  g.MaxClient = 20;
  g.MaxAccountClient = 3;
  g.Mtu = 1400;
  g.SessionTimeout = 3600;
  tvpn::config::SetForTest(g);
  auto pool = gw::BuildIpPool(g);
  EXPECT_TRUE(pool) << pool.error();
  // Port 0 lets the system pick a free port, which Base() reads back from the server.
  auto server = tvpn::internal::adminapi::Listen(io_.io(), "127.0.0.1:0", kSecret, std::move(clock));
  // A constructor cannot use gtest's fatal assertions, so it records a failure and returns.
  // server_ then stays empty and Base() gives an empty string.
  if (!server) {
    ADD_FAILURE() << "gateway admin api: " << server.error();
    return;
  }
  server_ = std::move(*server);
  server_->Start([](std::string) {});
  PointAt(Base(), kSecret);
}

GatewayApiDouble::~GatewayApiDouble() {
  // Each get() blocks until that close has finished, so another thread must be driving io_.
  for (auto& s : made_) asio::co_spawn(io_.io(), gw::CloseSess(s->Token, 0), asio::use_future).get();
  // A finished store job still holds work on io_ for a moment after its
  // answer is posted: io_ may go only once the pool is idle.
  tv::async::WaitAllIdle(std::chrono::seconds(30));
}

std::string GatewayApiDouble::Base() const {
  return server_ ? fmt::format("http://127.0.0.1:{}", server_->Port()) : std::string();
}

std::shared_ptr<gw::Session> GatewayApiDouble::Login(const std::string& account, std::string token) {
  auto s = gw::NewSession(std::move(token));
  s->AccountId = account;
  // The count is read before the session is added, so the first address ends in 10 and the second
  // in 11.
  s->MacAddr = fmt::format("02:00:00:00:00:{:02x}", made_.size() + 16);
  made_.push_back(s);
  return s;
}

std::shared_ptr<gw::ConnSession> GatewayApiDouble::Tunnel(const std::shared_ptr<gw::Session>& s) {
  auto conn = asio::co_spawn(io_.io(), s->NewConn(), asio::use_future).get();
  // A failed connection is recorded but does not stop the test; the caller still receives the
  // empty pointer.
  EXPECT_TRUE(conn);
  return conn;
}

std::shared_ptr<gw::Session> GatewayApiDouble::Live(const std::string& account) {
  auto s = Login(account);
  Tunnel(s);
  return s;
}

void GatewayApiDouble::PointAt(const std::string& base, const char* secret) {
  // Starts from the current settings so that fields not set here keep their values.
  tadmin::config::Settings s = tadmin::config::Get();
  s.AppSecret = secret;
  s.GetVpnOnlineSessionApi = base + "/v1/adminapi/session/online";
  s.DisconnectVpnSessionApi = base + "/v1/adminapi/session/disconnect";
  s.ReconnectVpnSessionApi = base + "/v1/adminapi/session/reconnect";
  tadmin::config::SetForTest(std::move(s));
}

std::string GatewayApiDouble::DeadBase() {
  asio::ip::tcp::acceptor closed(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // The port has to be read while the acceptor is open. Once it is closed nothing listens there,
  // unless another socket takes the port.
  const uint16_t port = closed.local_endpoint().port();
  closed.close();
  return fmt::format("http://127.0.0.1:{}", port);
}

}  // namespace tests::gateway_api_double
