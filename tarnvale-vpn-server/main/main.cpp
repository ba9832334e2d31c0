// tarnvale-vpn-server: settings, store, certificates, host preparation, the
// address pool, then the scheduler, the audit, the internal API and the
// listeners. Every start-up failure ends with status 1.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/osutil/memory_release.h"
#include "lib/osutil/open_files.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/adminapi/adminapi.h"
#include "tarnvale-vpn-server/internal/core/audit/audit.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_server.h"
#include "tarnvale-vpn-server/internal/core/https/tls_server.h"
#include "tarnvale-vpn-server/internal/core/threads/tunnel_threads.h"
#include "tarnvale-vpn-server/internal/core/tunnel/link_tunnel.h"
#include "tarnvale-vpn-server/internal/cron/cron.h"
#include "tarnvale-vpn-server/internal/model/store_startup.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/session/shutdown.h"
#include "tarnvale-vpn-server/pkg/utils/nat_forward.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"
#include "tarnvale-vpn-server/pkg/utils/tun_check.h"

namespace {

int Fail(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
  return 1;
}

[[noreturn]] void FatalLog(const std::string& line) {
  tv::plog::Println(line);
  std::fflush(stdout);
  std::_Exit(1);
}

// TUN probe, then forwarding and the NAT rules.
void PrepareHost() {
  using namespace tvpn::pkg::utils;
  if (auto ok = CreateTunCheck(); !ok) FatalLog("can not create tun device  " + ok.error());
  if (auto ok = NatForwardSetting(); !ok) FatalLog("can not enable net forward  " + ok.error());
}

}  // namespace

int main() {
  using namespace tvpn;
  tv::osutil::BoundArenas();
  if (auto ok = config::Load(); !ok) return Fail(ok.error());  // .env, settings, profile, folders
  internal::model::ConnectStore();                             // unreachable database: logger line, exit 1

  // Every connection and tunnel holds descriptors: with the soft limit at
  // the hard one, many slow or idle clients do not use up the last of them.
  (void)tv::osutil::RaiseOpenFileLimit();
  boost::asio::io_context io;
  pkg::utils::StartNowSec(io);
  tv::osutil::StartMemoryRelease(io);
  // Indexes (the failed one named) around the server certificate set-up.
  if (auto ok = internal::model::SetupStore(); !ok) return Fail(ok.error());
  (void)internal::session::SessionCount();       // the registry maps exist from here
  (void)internal::core::GatewayHostname();       // read once, before any tunnel
  PrepareHost();

  internal::session::RebuildIpPool();  // bad pool settings: the line, exit 1
  internal::session::StopOnSignals(io);
  internal::cron::Start(io);
  if (config::Get().AccessAuditEnable) {
    internal::core::SaveAccessLog(io);
  }
  internal::adminapi::Start(io);
  internal::core::StartTlsServer(io);
  if (config::Get().ServerDTLS) internal::core::StartDtlsServer(io);

  // Tunnels each live on one thread of their own set; this context keeps
  // the listeners, logins, the admin API and the store calls.
  internal::core::StartTunnelThreads(std::max(std::thread::hardware_concurrency(), 1u));
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  // A handler that throws ends its own work with a line, never the process.
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { tv::async::RunContained(io); });
  tv::async::RunContained(io);
  for (auto& t : threads) t.join();
  return 0;
}
