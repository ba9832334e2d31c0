/*
 * Splits a listen address into host and port and turns it into an endpoint, with an error text for
 * each way it can fail.
 */
#include "tarnvale-vpn-server/internal/core/dtls_address.h"

#include <cstdlib>

namespace tvpn::internal::core {

namespace asio = boost::asio;
using asio::ip::udp;

std::expected<udp::endpoint, std::string> parseAddress(std::string_view address) {
  // The last colon separates the port, so the colons inside "[::1]:443" stay with the host, which
  // then loses its brackets.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("DTLS address without a port: " + std::string(address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text(address.substr(colon + 1));
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // Rejects "443x" by its unparsed rest and an empty port, which strtol would read as 0; port 0
  // itself passes.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535)
    return std::unexpected("DTLS address with a bad port: " + std::string(address));
  if (host.empty()) return udp::endpoint(udp::v6(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("DTLS address " + std::string(address) + ": " + ec.message());
  return udp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace tvpn::internal::core
