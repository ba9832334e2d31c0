// tarnvale-admin-api: settings, database, the shared collections, the LDAP
// account-source synchronisation, the console collections, token settings,
// the background jobs, then the HTTP engine, the relay tunnel and the
// listener. Every start-up failure prints its line and ends with status 1.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "lib/http/server.h"
#include "lib/osutil/memory_release.h"
#include "lib/osutil/open_files.h"
#include "tarnvale-admin-api/common/mongo/session.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/identity/account_sync.h"
#include "tarnvale-admin-api/main/relay_tunnel.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/account/indexes.h"
#include "tarnvale-admin-api/model/device/indexes.h"
#include "tarnvale-admin-api/model/identity/indexes.h"
#include "tarnvale-admin-api/model/portal/indexes.h"
#include "tarnvale-admin-api/model/system/setup.h"
#include "tarnvale-admin-api/model/vpn/indexes.h"
#include "tarnvale-admin-api/router/engine.h"
#include "tarnvale-admin-api/service/jobs.h"
#include "tarnvale-admin-api/static/static_fs.h"
#include "tarnvale-admin-api/utils/response.h"

namespace {

int Fail(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
  return 1;
}

[[noreturn]] void ListenFailed(const std::string& error) {
  fmt::print("http server start error:  {}\n", error);
  std::fflush(stdout);
  ::_exit(1);  // other threads may be running: no static destructors
}

// Descriptors kept for all but the listener's connections: the store's pool,
// files being read or written, the relay client's connections, the program's own.
constexpr std::size_t kReservedFiles = 256;

}  // namespace

int main() {
  using namespace tadmin;
  tv::osutil::BoundArenas();
  const std::size_t open_files = tv::osutil::RaiseOpenFileLimit();
  if (auto ok = config::Load(); !ok) return Fail(ok.error());  // .env, settings, upload directory
  const config::Settings& s = config::Get();
  common::mongo::Dial();  // unreachable database: the logger line, exit 1, no port opened

  // The collections shared with the gateway, then the settings document.
  for (auto step : {model::account::EnsureIndexes, model::device::EnsureIndexes, model::identity::EnsureIndexes,
                    model::portal::EnsureIndexes, model::vpn::EnsureIndexesAndSetting})
    if (auto ok = step(); !ok) return Fail(ok.error());
  (void)utils::ERR_MSG_MAP();  // the code table, before the first request
  boost::asio::io_context io;
  tv::osutil::StartMemoryRelease(io);
  // The stored source's schedule; one that does not parse: the logger line, exit 1.
  controller::identity::syncJob(io.get_executor());
  if (auto ok = model::system::EnsureCollections({s.InitialPassword, s.Salt}); !ok) return Fail(ok.error());
  middleware::InitAuth(middleware::DefaultAuth(s.JwtSecretKey));
  service::StartJobs(io.get_executor());  // a refused schedule: the logger line, exit 1

  auto engine = router::NewEngine(router::Table(), {&static_fs::StaticFs(), s.StaticFileURLPrefix,
                                                    s.StaticFilePath, middleware::TokenCheck()});
  main::startZelClient(io);

  tv::http::ServerOptions options;
  // Caps that the open-file limit allows: over them an older connection is
  // closed, where running out of descriptors would shut every newcomer out.
  const std::size_t total = tv::osutil::ConnectionsWithin(open_files, kReservedFiles, s.MaxConnections);
  options.connection_limits = {.per_source = std::min(s.MaxConnectionsPerSource, total), .total = total};
  auto server = tv::http::Server::Listen(io, s.ListenAddress(), engine, std::move(options));
  if (!server) ListenFailed(server.error());
  (*server)->Start([](std::string error) { ListenFailed(error); });

#ifdef TV_SANITIZE
  // SIGTERM and SIGINT end the sanitized build through main's return, where
  // its leak check runs; the release build keeps their default.
  main::stopOnSignals(io);
#endif

  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
