#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

#include <charconv>

#include <boost/asio/this_coro.hpp>

namespace tadmin::common::zel::pkg::util::udp {

namespace asio = boost::asio;

namespace {

errors::Result<std::pair<std::string, std::string>> Split(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, addr.substr(colon + 1));
}

errors::Result<std::uint16_t> Port(const std::string& addr, const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return errors::Fail("address " + addr + ": invalid port");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

errors::Result<Endpoint> ParseUDPAddr(const std::string& addr) {
  auto hp = Split(addr);
  if (!hp) return std::unexpected(hp.error());
  auto port = Port(addr, hp->second);
  if (!port) return std::unexpected(port.error());
  if (hp->first.empty()) return Endpoint(asio::ip::address_v4::any(), *port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) return errors::Fail("lookup " + hp->first + ": no such host");
  return Endpoint(ip, *port);
}

asio::awaitable<errors::Result<Endpoint>> ResolveUDPAddr(std::string addr, bool v4only) {
  auto hp = Split(addr);
  if (!hp) co_return std::unexpected(hp.error());
  auto port = Port(addr, hp->second);
  if (!port) co_return std::unexpected(port.error());
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  asio::ip::udp::resolver::results_type results;
  if (v4only) {
    std::tie(ec, results) = co_await resolver.async_resolve(asio::ip::udp::v4(), hp->first, hp->second,
                                                            asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, results) = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return errors::Fail("lookup " + hp->first + ": " + ec.message());
  if (results.empty()) co_return errors::Fail("lookup " + hp->first + ": no suitable address found");
  co_return results.begin()->endpoint();
}

}  // namespace tadmin::common::zel::pkg::util::udp
