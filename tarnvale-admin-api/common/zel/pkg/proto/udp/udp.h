#pragma once
// UDP over the tunnel: each datagram travels as one UDPPacket naming the
// remote user it belongs to. The pumps turn datagrams into packets and back
// through two queues that the caller connects to a work connection:
// `read_ch` brings packets from the tunnel, `send_ch` takes messages to it.
// Pumps never wait on `send_ch`: a full queue costs the datagram. The
// caller makes and closes the queues; a closed queue ends the pump that
// finds it so.
//
// Every task of a pump runs on the executor it is given, which must be a
// strand (or a one-thread context): the pumps' state has no lock.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"

namespace tadmin::common::zel::pkg::proto::udp {

using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::size_t kQueueSize = 1024;

// A packet with the payload in standard Base64 and the two addresses.
msg::UDPPacket NewUDPPacket(std::span<const std::uint8_t> payload, std::optional<msg::UdpAddr> laddr,
                            std::optional<msg::UdpAddr> raddr);
// The payload, or nothing when `c` is not valid Base64.
std::optional<std::string> GetContent(const msg::UDPPacket& p);

msg::UdpAddr ToUdpAddr(const Endpoint& ep);
// Nothing for an address whose IP does not parse.
std::optional<Endpoint> ToEndpoint(const msg::UdpAddr& a);
// "ip:port", "[v6]:port" or "[v6%zone]:port".
std::string AddrText(const msg::UdpAddr& a);

struct ForwarderOptions {
  std::size_t BufSize = 1500;  // a longer datagram from the service is cut to this size
  std::chrono::steady_clock::duration ReplyTimeout = std::chrono::seconds(30);  // renewed by replies only
  // Sockets kept at once; a new user past this closes the one idle longest.
  std::size_t MaxSockets = 1024;
};

// The proxy side: packets from `read_ch` go to the local service at `dst`,
// from one connected socket per remote user address; the service's replies
// go to `send_ch` addressed to that user. A socket ends after ReplyTimeout
// without a reply, on a failed send, or when `send_ch` is found closed.
// Packets without a remote address (the server's keep-alives) and packets
// that do not decode are dropped.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // The sockets open now.
  virtual std::size_t SocketCount() const = 0;
};

// Starts the pump and returns at once; it ends once `read_ch` is closed
// and its last socket has ended.
std::shared_ptr<Forwarder> StartForwarder(boost::asio::any_io_executor ex, Endpoint dst,
                                          std::shared_ptr<msg::SendQueue> read_ch,
                                          std::shared_ptr<msg::SendQueue> send_ch, ForwarderOptions opts);

// The visitor side: datagrams read from `sock` go to `send_ch` addressed to
// their sender; packets from `read_ch` are sent from `sock` to the address
// they name. Returns when reading `sock` fails (the visitor closed it) or
// `send_ch` is closed; the writing direction ends when `read_ch` closes.
boost::asio::awaitable<void> ForwardUserConn(std::shared_ptr<boost::asio::ip::udp::socket> sock,
                                             std::shared_ptr<msg::SendQueue> read_ch,
                                             std::shared_ptr<msg::SendQueue> send_ch, std::size_t buf_size);

}  // namespace tadmin::common::zel::pkg::proto::udp
