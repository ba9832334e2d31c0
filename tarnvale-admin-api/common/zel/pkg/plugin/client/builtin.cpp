#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"

#include <fmt/format.h>

namespace tadmin::common::zel::pkg::plugin::client {

namespace v1 = config::v1;

namespace {

// A known type this client cannot serve yet: the proxy fails its start.
CreatorFn NotBuilt(std::string_view name) {
  return [name](boost::asio::any_io_executor, const v1::ClientPluginOptions*)
             -> errors::Result<std::shared_ptr<Plugin>> {
    return errors::Fail(fmt::format("plugin [{}] is not available in this client", name));
  };
}

}  // namespace

void RegisterBuiltins() {
  Register(std::string(v1::kPluginHTTP2HTTP), NotBuilt(v1::kPluginHTTP2HTTP));
  Register(std::string(v1::kPluginHTTP2HTTPS), NotBuilt(v1::kPluginHTTP2HTTPS));
  Register(std::string(v1::kPluginHTTPProxy), NotBuilt(v1::kPluginHTTPProxy));
  Register(std::string(v1::kPluginHTTPS2HTTP), NotBuilt(v1::kPluginHTTPS2HTTP));
  Register(std::string(v1::kPluginHTTPS2HTTPS), NotBuilt(v1::kPluginHTTPS2HTTPS));
  Register(std::string(v1::kPluginSocks5), NewSocks5Plugin);
  Register(std::string(v1::kPluginStaticFile), NotBuilt(v1::kPluginStaticFile));
  Register(std::string(v1::kPluginTLS2Raw), NotBuilt(v1::kPluginTLS2Raw));
  Register(std::string(v1::kPluginUnixDomainSocket), NewUnixDomainSocketPlugin);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
