/*
 * Declares one overload set that turns typed plugin options into a plugin. The static type of the
 * options picks the overload, so a caller holding a concrete options struct needs no kind name.
 * Each overload takes the executor first and hands back either a shared plugin or an error.
 */
#pragma once
// The built-in plugins, one NewPluginFor for each kind of v1::PluginKinds.
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"

namespace tadmin::common::zel::pkg::plugin::client {

// Both credentials are copied out of the options, so o need not outlive the call. Leaving both
// empty switches authentication off. The plugin's HTTP server is already started on ex when this
// returns.
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::HTTPProxyPluginOptions& o);
// reverse_proxy.cpp
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::HTTP2HTTPPluginOptions& o);
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::HTTP2HTTPSPluginOptions& o);
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::HTTPS2HTTPPluginOptions& o);
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::HTTPS2HTTPSPluginOptions& o);
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::TLS2RawPluginOptions& o);

errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::Socks5PluginOptions& o);
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::StaticFilePluginOptions& o);
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(boost::asio::any_io_executor ex,
                                                     const config::v1::UnixDomainSocketPluginOptions& o);

}  // namespace tadmin::common::zel::pkg::plugin::client
