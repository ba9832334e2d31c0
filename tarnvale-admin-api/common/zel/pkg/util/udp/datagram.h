#pragma once
// What the datagram transports (KCP, QUIC, hole punching) share: UDP
// addresses from text, the receive loop of a socket owner, and a wake-up
// for coroutines waiting on state of the same executor.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::util::udp {

using Endpoint = boost::asio::ip::udp::endpoint;

// "ip:port" or "[v6]:port" with a numeric address (empty: any IPv4).
errors::Result<Endpoint> ParseUDPAddr(const std::string& addr);

// "host:port" or "[v6]:port" as host (brackets taken off) and port text.
errors::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);
// The port text of addr as a number.
errors::Result<std::uint16_t> ParsePort(const std::string& addr, const std::string& text);

// Every coroutine in Wait resumes at the next Notify; a Notify with nobody
// waiting is lost, so waiters check their condition first.
class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& ex)
      : t_(ex, boost::asio::steady_timer::time_point::max()) {}
  void Notify() { t_.cancel(); }
  boost::asio::awaitable<void> Wait() {
    t_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await t_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer t_;
};

// Reads datagrams until the owner is closed or the socket fails: calls
// owner->Datagram(bytes, from) for each and owner->ReadFailed(text) once.
// ICMP errors of earlier sends are skipped.
template <class Owner>
boost::asio::awaitable<void> ReceiveLoop(std::shared_ptr<Owner> owner, boost::asio::ip::udp::socket& sock) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    Endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(boost::asio::buffer(buf), from,
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (owner->Closed()) co_return;
    if (ec == boost::asio::error::connection_refused) continue;
    if (ec) {
      owner->ReadFailed("read udp: " + ec.message());
      co_return;
    }
    owner->Datagram(std::span<const std::uint8_t>(buf.data(), n), from);
  }
}

}  // namespace tadmin::common::zel::pkg::util::udp
