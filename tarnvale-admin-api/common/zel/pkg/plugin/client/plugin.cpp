#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace {

std::mutex mu;

std::map<std::string, CreatorFn, std::less<>>& Creators() {
  static std::map<std::string, CreatorFn, std::less<>> creators;
  return creators;
}

// The fixed table, filled before any configuration is read.
void FillOnce() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltins(); });
}

}  // namespace

void Register(std::string name, CreatorFn creator) {
  std::lock_guard lock(mu);
  auto [it, added] = Creators().emplace(std::move(name), std::move(creator));
  if (!added) {
    std::fprintf(stderr, "plugin [%s] is already registered\n", it->first.c_str());
    std::abort();
  }
}

errors::Result<std::shared_ptr<Plugin>> Create(boost::asio::any_io_executor ex, std::string_view name,
                                               const config::v1::ClientPluginOptions* options) {
  FillOnce();
  CreatorFn creator;
  {
    std::lock_guard lock(mu);
    auto it = Creators().find(name);
    if (it == Creators().end()) return errors::Fail(fmt::format("plugin [{}] is not registered", name));
    creator = it->second;
  }
  return creator(std::move(ex), options);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
