#pragma once
// The DTLS listener's address: ":port" (every address) or "host:port", the
// host possibly in brackets.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace tvpn::internal::core {

std::expected<boost::asio::ip::udp::endpoint, std::string> parseAddress(std::string_view address);

}  // namespace tvpn::internal::core
