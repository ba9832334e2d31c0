#pragma once
// The creators of the built-in plugins, by type name.
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"

namespace tadmin::common::zel::pkg::plugin::client {

errors::Result<std::shared_ptr<Plugin>> NewSocks5Plugin(boost::asio::any_io_executor ex,
                                                        const config::v1::ClientPluginOptions* options);

errors::Result<std::shared_ptr<Plugin>> NewUnixDomainSocketPlugin(boost::asio::any_io_executor ex,
                                                                  const config::v1::ClientPluginOptions* options);

// Registers the nine built-in type names.
void RegisterBuiltins();

}  // namespace tadmin::common::zel::pkg::plugin::client
