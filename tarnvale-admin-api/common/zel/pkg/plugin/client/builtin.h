#pragma once
// The creators of the built-in plugins, by type name.
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"

namespace tadmin::common::zel::pkg::plugin::client {

errors::Result<std::shared_ptr<Plugin>> NewSocks5Plugin(boost::asio::any_io_executor ex,
                                                        const config::v1::ClientPluginOptions* options);

errors::Result<std::shared_ptr<Plugin>> NewUnixDomainSocketPlugin(boost::asio::any_io_executor ex,
                                                                  const config::v1::ClientPluginOptions* options);

errors::Result<std::shared_ptr<Plugin>> NewHTTPProxyPlugin(boost::asio::any_io_executor ex,
                                                           const config::v1::ClientPluginOptions* options);
errors::Result<std::shared_ptr<Plugin>> NewHTTP2HTTPPlugin(boost::asio::any_io_executor ex,
                                                           const config::v1::ClientPluginOptions* options);
errors::Result<std::shared_ptr<Plugin>> NewHTTP2HTTPSPlugin(boost::asio::any_io_executor ex,
                                                            const config::v1::ClientPluginOptions* options);
errors::Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPPlugin(boost::asio::any_io_executor ex,
                                                            const config::v1::ClientPluginOptions* options);
errors::Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPSPlugin(boost::asio::any_io_executor ex,
                                                             const config::v1::ClientPluginOptions* options);
errors::Result<std::shared_ptr<Plugin>> NewTLS2RawPlugin(boost::asio::any_io_executor ex,
                                                         const config::v1::ClientPluginOptions* options);
errors::Result<std::shared_ptr<Plugin>> NewStaticFilePlugin(boost::asio::any_io_executor ex,
                                                            const config::v1::ClientPluginOptions* options);

// Registers the nine built-in type names.
void RegisterBuiltins();

}  // namespace tadmin::common::zel::pkg::plugin::client
