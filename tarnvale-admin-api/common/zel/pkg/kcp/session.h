#pragma once
// KCP sessions over UDP with forward error correction, as byte streams.
// A session's state lives on its socket's executor (a strand or a
// one-thread io_context): read and write from coroutines there; Close may
// be called from anywhere. KCP has no close of its own: the peer notices
// through whatever runs above (the multiplexer's keep-alive).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::kcp {

namespace errors = util::errors;
using boost::asio::ip::udp;

struct Config {
  int data_shards = 10;
  int parity_shards = 3;  // 0 and 0: no error correction and no FEC header
  bool write_delay = true;  // writes wait for the next update instead of flushing
  int nodelay = 1, interval = 20, resend = 2, nc = 1;
  int mtu = 1350;  // whole datagrams, FEC header included
  int snd_wnd = 1024, rcv_wnd = 1024;
  bool ack_nodelay = false;
  // Bytes of both socket buffers (also of a socket handed to NewConn); 0
  // keeps the system's. A whole window can arrive at once.
  int socket_buffer = 0;
};

// The connector's kcp protocol to the relay server: windows of 128 and 512
// packets and 4 MiB socket buffers, the rest as above.
inline Config ServerDialConfig() {
  Config c;
  c.snd_wnd = 128;
  c.rcv_wnd = 512;
  c.socket_buffer = 4 << 20;
  return c;
}

inline constexpr std::string_view kErrPeerUnreachable = "kcp: peer unreachable";
inline constexpr std::string_view kErrClosed = "kcp: session closed";

class Session final : public util::stream::AsyncStream {
 public:
  struct State;
  explicit Session(std::shared_ptr<State> state);
  ~Session() override;

  boost::asio::any_io_executor GetExecutor() override;
  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override;
  void Close() override;

  std::uint32_t Conv() const;
  udp::endpoint LocalEndpoint() const;
  udp::endpoint RemoteEndpoint() const;

 private:
  std::shared_ptr<State> state_;
};

// A session over a socket that stays its owner's: closing the session
// leaves it open. With `connected` the socket is connected to raddr and
// every datagram leaves with a plain send.
errors::Result<std::shared_ptr<Session>> NewConn(std::uint32_t conv, std::shared_ptr<udp::socket> sock,
                                                 udp::endpoint raddr, bool connected, const Config& cfg);

// A new socket connected to raddr, owned by the session, with a random
// conversation id.
errors::Result<std::shared_ptr<Session>> Dial(boost::asio::any_io_executor ex, udp::endpoint raddr, const Config& cfg);

// Sessions from many peers on one socket, told apart by the peer address.
class Listener {
 public:
  struct State;
  static errors::Result<std::shared_ptr<Listener>> Listen(boost::asio::any_io_executor ex, udp::endpoint at,
                                                          const Config& cfg);
  explicit Listener(std::shared_ptr<State> state);
  ~Listener();
  // The next session a new peer opened; fails once closed.
  boost::asio::awaitable<errors::Result<std::shared_ptr<Session>>> Accept();
  // Closes the socket and every session made from it.
  void Close();
  udp::endpoint LocalEndpoint() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tadmin::common::zel::pkg::kcp
