#pragma once
// The handshakes that open a tunnel to the relay server through an
// outbound proxy on an already dialled connection: HTTP CONNECT (with Basic
// or NTLM authentication) and SOCKS5 (with user name and password). On
// success the connection carries the server's bytes and nothing was read
// past the proxy's answer.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::transport {

struct ProxyAuth {
  std::string user;
  std::string password;
};

// `target` is "host:port" ("[v6]:port").
boost::asio::awaitable<util::errors::Result<void>> HttpProxyConnect(util::stream::AsyncStream& conn,
                                                                   std::string target,
                                                                   std::optional<ProxyAuth> auth);
// A user of the form DOMAIN\name authenticates in that domain.
boost::asio::awaitable<util::errors::Result<void>> NtlmProxyConnect(util::stream::AsyncStream& conn,
                                                                   std::string target,
                                                                   std::optional<ProxyAuth> auth);
boost::asio::awaitable<util::errors::Result<void>> Socks5Connect(util::stream::AsyncStream& conn,
                                                                std::string proxy_addr, std::string target,
                                                                std::optional<ProxyAuth> auth);

}  // namespace tadmin::common::zel::pkg::transport
