#include "tarnvale-admin-api/common/zel/client/sabrik.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>

#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace tadmin::common::zel::client {

namespace asio = boost::asio;
namespace config = pkg::config;
namespace validation = pkg::config::v1::validation;
using errors::Fail;

namespace {

// The current service: written by every start, read by reload and stop
// from the admin program's request handlers.
std::mutex svr_mu;
std::shared_ptr<Service> svr;

std::shared_ptr<Service> Current() {
  std::lock_guard lock(svr_mu);
  return svr;
}

// A TOML basic string. Besides what TOML requires, every "{" is written as
// its escape: a value from outside never forms an action of the template
// pass that loading applies.
std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '{': out += "\\u007B"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", unsigned(c));
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

errors::Result<config::LoadedClientConfig> Load(std::string_view text) {
  return config::LoadClientConfigFromText(text);
}

}  // namespace

errors::Result<std::string> RenderConfig(model::zel::ClientConfig& record) {
  if (!record.Proxies.empty() && record.MaxBandwidth > 0) {
    long long total = 0;
    for (const auto& p : record.Proxies) total += p.Weight;
    if (total == 0) total = static_cast<long long>(record.Proxies.size());
    // Divide first, then multiply: 1000 over weights 3 and 4 is 426 and 568.
    const long long unit = record.MaxBandwidth / total;
    for (auto& p : record.Proxies) {
      long long v = unit * p.Weight;
      p.BindWidth = v > 0 ? static_cast<int>(v) : 1;
    }
  }
  std::string out;
  auto line = [&out](std::string_view l) {
    out += "\n\t\t";
    out += l;
  };
  line("serverAddr = " + Quote(record.ServerAddr));
  line(fmt::format("serverPort = {}", record.ServerPort));
  line("user=" + Quote(record.ProductCode));
  line("metadatas.token = " + Quote(record.Token));
  for (const auto& p : record.Proxies) {
    line("[[proxies]]");
    line("name = " + Quote(p.Name));
    line("type = " + Quote(p.Type));
    line("localIP = " + Quote(p.LocalIp));
    line(fmt::format("localPort = {}", p.LocalPort));
    line(fmt::format("remotePort = {}", p.RemotePort));
    line("transport.bandwidthLimit = " + Quote(fmt::format("{}KB", p.BindWidth)));
  }
  out += "\n\t\t";
  return out;
}

asio::awaitable<errors::Result<void>> StartZelClientBySabrik(asio::io_context& io, std::string text) {
  auto loaded = Load(text);
  if (!loaded) co_return Fail(loaded.error());
  auto found = validation::ValidateAllClientConfig(&loaded->common, loaded->proxies, loaded->visitors);
  if (found.warning) {
    std::printf("WARNING: %s\n", found.warning->What().c_str());
    std::fflush(stdout);
  }
  if (found.error) co_return Fail(*found.error);

  ServiceOptions opts;
  opts.Common = loaded->common;
  opts.ProxyCfgs = std::move(loaded->proxies);
  opts.VisitorCfgs = std::move(loaded->visitors);
  auto built = Service::NewService(io, std::move(opts));
  {
    std::lock_guard lock(svr_mu);
    svr = built ? *built : nullptr;
  }
  if (!built) co_return Fail(built.error());
  auto svc = *built;

  // The kcp and quic transports stop on SIGINT and SIGTERM; the hook goes
  // with the service, so the admin program gets its signals back.
  std::unique_ptr<asio::signal_set> signals;
  const auto& protocol = loaded->common.Transport.Protocol;
  if (protocol == "kcp" || protocol == "quic") {
    signals = std::make_unique<asio::signal_set>(io, SIGINT, SIGTERM);
    std::weak_ptr<Service> weak = svc;
    signals->async_wait([weak](boost::system::error_code ec, int) {
      if (ec) return;
      if (auto s = weak.lock()) s->GracefulClose(std::chrono::milliseconds(500));
    });
  }
  auto result = co_await svc->Run();
  if (signals) {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  }
  // A service that has ended is no longer the current one: it must not be
  // reloaded, and it must not outlive the io_context it was built on.
  {
    std::lock_guard lock(svr_mu);
    if (svr == svc) svr.reset();
  }
  co_return result;
}

errors::Result<void> ReloadZelClientBySabrik(std::string_view text) {
  auto loaded = Load(text);
  if (!loaded) return Fail(loaded.error());
  auto found = validation::ValidateAllClientConfig(&loaded->common, loaded->proxies, loaded->visitors);
  if (found.error) return Fail(*found.error);
  auto svc = Current();
  if (!svc) return Fail(std::string(kNoCurrentServiceError));
  return svc->UpdateAllConfigurer(std::move(loaded->proxies), std::move(loaded->visitors));
}

void StopZelClientBySabrik() {
  // A stop that comes before the run has begun is kept: the run then ends
  // at once without logging in.
  if (auto svc = Current()) svc->GracefulClose(std::chrono::milliseconds(100));
}

bool ZelClientRunning() { return Current() != nullptr; }

}  // namespace tadmin::common::zel::client
