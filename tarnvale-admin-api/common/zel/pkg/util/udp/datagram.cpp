/*
 * Turns address text into a UDP endpoint without any name lookup. ParseUDPAddr splits the text,
 * reads the port and only then the host, so when both are bad the port error is the one reported.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

#include <charconv>

namespace tadmin::common::zel::pkg::util::udp {

namespace asio = boost::asio;

errors::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  // The last colon is the separator, so "[::1]:80" yields "::1" and "80". An IPv6 address needs
  // its brackets: a bare "::1" would split into ":" and "1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, addr.substr(colon + 1));
}

errors::Result<std::uint16_t> ParsePort(const std::string& addr, const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars accepts a minus sign and stops quietly at the first non-digit, so the sign and the
  // end position are both checked; "80x" and "-1" fail here.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return errors::Fail("address " + addr + ": invalid port");
  }
  return static_cast<std::uint16_t>(port);
}

errors::Result<Endpoint> ParseUDPAddr(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  auto port = ParsePort(addr, hp->second);
  if (!port) return std::unexpected(port.error());
  if (hp->first.empty()) return Endpoint(asio::ip::address_v4::any(), *port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  // make_address takes numeric addresses only, so a name such as "localhost" ends here.
  if (ec) return errors::Fail("lookup " + hp->first + ": no such host");
  return Endpoint(ip, *port);
}

}  // namespace tadmin::common::zel::pkg::util::udp
