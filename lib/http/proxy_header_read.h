#pragma once
// Reads the optional PROXY header (proxy_protocol.h) in front of an accepted
// connection. Asio-heavy: include it in lib/http's .cpp files only.
#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/http/proxy_protocol.h"

namespace tv::http {

// Consumes the header and no byte of what follows it. An empty source means
// "keep the peer address"; a connection that sends no header gets one.
boost::asio::awaitable<std::expected<ProxyHeader, std::string>> ReadProxyHeader(
    boost::asio::ip::tcp::socket& sock, std::chrono::seconds timeout);

}  // namespace tv::http
