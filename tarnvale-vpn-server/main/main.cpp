// tarnvale-vpn-server: settings, store and certificates, then the HTTPS front.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/tls_server.h"
#include "tarnvale-vpn-server/internal/model/store_startup.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace {

int Fail(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main() {
  using namespace tvpn;
  if (auto ok = config::Load(); !ok) return Fail(ok.error());
  internal::model::ConnectStore();  // unreachable database: logger line, exit 1

  boost::asio::io_context io;
  pkg::utils::StartNowSec(io);
  // Index steps 1-4, the server certificate, index steps 5-12.
  if (auto ok = internal::model::SetupStore(); !ok) return Fail(ok.error());
  internal::core::StartTlsServer(io);

  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
