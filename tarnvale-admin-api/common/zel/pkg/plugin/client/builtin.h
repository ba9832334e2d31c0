#pragma once
// The creators of the built-in plugins, and the functions that register
// them by type name.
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

// Each file's registration of its type names.
void RegisterHTTPProxyPlugin();
void RegisterReverseProxyPlugins();  // http2http, http2https, https2http, https2https, tls2raw
void RegisterSocks5Plugin();
void RegisterStaticFilePlugin();
void RegisterUnixDomainSocketPlugin();

}  // namespace tadmin::common::zel::pkg::plugin::client
