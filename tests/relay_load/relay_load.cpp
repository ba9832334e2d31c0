// relay-load: the relay benchmark's processes, one role each.
//
//   relay-load double NAME...
//     The relay double on loopback with TLS (a fresh key pair) and the
//     multiplexer. Prints "port N", then "public NAME PORT" once each named
//     proxy has its public port.
//   relay-load client --server-port N [--encryption] [--compression] PORT...
//     The relay client, from the configuration that RenderConfig makes of a
//     record with one tcp mapping "sI" per local port (no bandwidth split),
//     with encryption and compression switched on in each mapping when asked.
//
// Both run until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lib/osutil/open_files.h"
#include "tarnvale-admin-api/common/zel/client/sabrik.h"
#include "tests/relay_double/relay_double.h"

namespace {

namespace asio = boost::asio;
namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace zelmodel = tadmin::model::zel;

int Usage() {
  std::fprintf(stderr,
               "usage: relay-load double NAME...\n"
               "       relay-load client --server-port N [--encryption] [--compression] PORT...\n");
  return 2;
}

int RunDouble(const std::vector<std::string>& names) {
  asio::io_context io(1);
  rd::RelayDouble relay(io.get_executor(), {.tls = rd::TlsOptions{}, .mux = true});
  if (auto started = relay.Start(); !started) {
    std::fprintf(stderr, "relay double: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("port %u\n", unsigned(relay.Port()));
  std::fflush(stdout);
  for (const auto& name : names) {
    asio::co_spawn(io, [&relay, name]() -> asio::awaitable<void> {
      auto port = co_await relay.PublicPort(name);
      std::printf("public %s %u\n", name.c_str(), unsigned(port));
      std::fflush(stdout);
    }, asio::detached);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    relay.Stop();
    io.stop();
  });
  io.run();
  return 0;
}

// Switches a setting on in every mapping of the rendered text: each mapping's
// block ends with its bandwidth line.
std::string WithinEachMapping(const std::string& text, const std::string& setting) {
  std::istringstream in(text);
  std::string out, line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out += '\n';
    first = false;
    out += line;
    if (line.find("transport.bandwidthLimit") != std::string::npos) out += "\n\t\t" + setting;
  }
  if (!text.empty() && text.back() == '\n') out += '\n';
  return out;
}

int RunClient(int server_port, bool encryption, bool compression, const std::vector<int>& local_ports) {
  zelmodel::ClientConfig rec{.ServerAddr = "127.0.0.1", .ServerPort = server_port, .ProductCode = "bench",
                             .Token = "relay-bench"};
  for (std::size_t i = 0; i < local_ports.size(); ++i) {
    rec.Proxies.push_back({.Name = "s" + std::to_string(i + 1), .Type = "tcp", .LocalIp = "127.0.0.1",
                           .LocalPort = local_ports[i]});
  }
  auto text = client::RenderConfig(rec);
  if (!text) {
    std::fprintf(stderr, "render: %s\n", text.error().What().c_str());
    return 1;
  }
  std::string config = *text;
  if (encryption) config = WithinEachMapping(config, "transport.useEncryption = true");
  if (compression) config = WithinEachMapping(config, "transport.useCompression = true");

  // As the admin program does at start.
  (void)tv::osutil::RaiseOpenFileLimit();
  asio::io_context io(1);
  int status = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await client::StartZelClientBySabrik(io, config);
    if (!r) {
      std::fprintf(stderr, "relay client: %s\n", r.error().What().c_str());
      status = 1;
    }
    io.stop();
  }, asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](boost::system::error_code ec, int) {
    if (!ec) client::StopZelClientBySabrik();
  });
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (args[0] == "double") {
    if (args.size() < 2) return Usage();
    return RunDouble({args.begin() + 1, args.end()});
  }
  if (args[0] != "client") return Usage();
  int server_port = 0;
  bool encryption = false, compression = false;
  std::vector<int> ports;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--server-port" && i + 1 < args.size()) {
      server_port = std::atoi(args[++i].c_str());
    } else if (args[i] == "--encryption") {
      encryption = true;
    } else if (args[i] == "--compression") {
      compression = true;
    } else if (!args[i].empty() && args[i][0] != '-') {
      ports.push_back(std::atoi(args[i].c_str()));
    } else {
      return Usage();
    }
  }
  if (server_port <= 0 || ports.empty()) return Usage();
  return RunClient(server_port, encryption, compression, ports);
}
