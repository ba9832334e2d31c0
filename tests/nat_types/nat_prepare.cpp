// Runs the hole punching's preparation against the given STUN servers and
// prints what it learnt: "<NatType> <Behavior> <addr>,<addr>...", or the
// error and exit status 1.
#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnvale-admin-api/common/zel/pkg/nathole/discovery.h"

namespace asio = boost::asio;
namespace nh = tadmin::common::zel::pkg::nathole;

int main(int argc, char** argv) {
  std::vector<std::string> servers(argv + 1, argv + argc);
  asio::io_context io;
  std::optional<nh::errors::Result<nh::PrepareResult>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await nh::Prepare(servers)); }, asio::detached);
  io.run();
  if (!*out) {
    std::printf("error: %s\n", (*out).error().What().c_str());
    return 1;
  }
  const auto& r = **out;
  std::string addrs;
  for (const auto& a : r.Addrs) addrs += (addrs.empty() ? "" : ",") + a;
  std::printf("%s %s %s\n", r.NatType.c_str(), r.Behavior.c_str(), addrs.c_str());
  return 0;
}
