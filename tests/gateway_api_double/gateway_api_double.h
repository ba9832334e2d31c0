#pragma once
// The gateway's internal admin API for the admin program's tests: the
// gateway's own router served on 127.0.0.1, its session registry filled by
// hand (sessions and tunnels as a login and a CONNECT leave them, with no
// client behind them), the address pool on 192.0.2.0/24, and the admin
// program's gateway client aimed at it. The gateway's own code answers, so a
// test sees what the admin program sees of a running gateway; the sessions
// are the gateway's own, and its session headers come with this one.
// Tunnels take their addresses and write the connection log through the
// process's database session: connect it first (a ConsoleEnv, or
// tv::testkit::UseFreshDatabase).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/testkit/io_thread.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tv::http {
class Server;
}

namespace tests::gateway_api_double {

namespace gw = tvpn::internal::session;

class GatewayApiDouble {
 public:
  static constexpr const char* kSecret = "0123456789abcdef";
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Sets the gateway's settings, serves and points the admin program at it;
  // `clock` is the signature check's, the system clock when empty. Make it
  // after a ConsoleEnv, whose settings it amends.
  explicit GatewayApiDouble(Clock clock = {});
  ~GatewayApiDouble();  // ends the sessions it made

  std::string Base() const;
  // A logged-in session of that account without a tunnel; its token as
  // given, else a fresh one.
  std::shared_ptr<gw::Session> Login(const std::string& account, std::string token = {});
  // Opens the session's tunnel.
  std::shared_ptr<gw::ConnSession> Tunnel(const std::shared_ptr<gw::Session>& s);
  // A session of that account with a tunnel; its address from the pool.
  std::shared_ptr<gw::Session> Live(const std::string& account);

  // Aims the admin program's gateway client at `base` with that secret.
  static void PointAt(const std::string& base, const char* secret);
  // A base URL on a loopback port where nothing listens.
  std::string DeadBase();

 private:
  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> server_;
  std::vector<std::shared_ptr<gw::Session>> made_;
};

}  // namespace tests::gateway_api_double
