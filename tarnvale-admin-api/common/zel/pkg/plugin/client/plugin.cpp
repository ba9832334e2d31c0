#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"

#include <fmt/format.h>

#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/registry/registry.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace {

// The fixed table, filled before the first plugin is made.
util::registry::Registry<CreatorFn>& creators() {
  static util::registry::Registry<CreatorFn> r(
      "plugin", {RegisterHTTPProxyPlugin, RegisterReverseProxyPlugins, RegisterSocks5Plugin,
                 RegisterStaticFilePlugin, RegisterUnixDomainSocketPlugin});
  return r;
}

}  // namespace

void Register(std::string name, CreatorFn creator) { creators().Add(name, std::move(creator)); }

errors::Result<std::shared_ptr<Plugin>> Create(boost::asio::any_io_executor ex, std::string_view name,
                                               const config::v1::ClientPluginOptions* options) {
  const CreatorFn* creator = creators().Find(name);
  if (!creator) return errors::Fail(fmt::format("plugin [{}] is not registered", name));
  return (*creator)(std::move(ex), options);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
