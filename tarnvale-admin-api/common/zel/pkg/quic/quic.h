#pragma once
// QUIC connections (ngtcp2 with GnuTLS) whose bidirectional streams are
// byte streams. A connection's state lives on its socket's executor (a
// strand or a one-thread io_context): open, accept, read and write from
// coroutines there; Close may be called from anywhere.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::quic {

namespace errors = util::errors;
using boost::asio::ip::udp;
using Duration = std::chrono::steady_clock::duration;

struct Config {
  // A connection without any packet for this long ends.
  Duration max_idle_timeout = std::chrono::seconds(30);
  // Streams the peer may have open at once.
  std::uint64_t max_incoming_streams = 100000;
  // An otherwise idle connection sends a ping this often; zero: never.
  Duration keepalive_period = std::chrono::seconds(10);
  Duration handshake_timeout = std::chrono::seconds(10);
};

inline constexpr std::string_view kErrIdleTimeout = "timeout: no recent network activity";
inline constexpr std::string_view kErrConnClosed = "quic: connection closed";
inline constexpr std::string_view kErrStreamReset = "quic: stream reset by peer";
inline constexpr std::string_view kErrStreamStopped = "quic: peer stopped reading the stream";

class Stream : public util::stream::AsyncStream {
 public:
  virtual std::int64_t StreamID() const = 0;
  // Asks the peer to stop sending (STOP_SENDING with the code); later
  // reads fail.
  virtual void CancelRead(std::uint64_t code) = 0;
  // Ends the sending side once the data written so far is out (FIN).
  virtual void CloseWrite() = 0;
  // CancelRead(0), then CloseWrite: the peer's reads end after our data,
  // its writes fail.
  void Close() override {
    CancelRead(0);
    CloseWrite();
  }
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::any_io_executor GetExecutor() const = 0;
  // Waits while the peer's stream limit allows no new stream.
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStream() = 0;
  // The next stream the peer opened (it appears with its first data).
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  // Sends CONNECTION_CLOSE with an application error and ends every stream.
  virtual void CloseWithError(std::uint64_t code, std::string reason) = 0;
  virtual bool IsClosed() const = 0;
  virtual errors::Error CloseReason() const = 0;
  virtual udp::endpoint LocalEndpoint() const = 0;
  virtual udp::endpoint RemoteEndpoint() const = 0;
  // The application protocol both ends agreed on.
  virtual std::string Alpn() const = 0;
};

// A client connection from `sock` (which it takes over and closes when
// it ends) to `raddr`. Cancelling the caller abandons the handshake.
boost::asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Dial(std::shared_ptr<udp::socket> sock,
                                                                         udp::endpoint raddr,
                                                                         transport::ClientTLSConfig tls,
                                                                         std::string alpn, Config cfg);

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed.
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Accept() = 0;
  // Closes the socket and every connection made from it.
  virtual void Close() = 0;
  virtual udp::endpoint LocalEndpoint() const = 0;
};

// Serves QUIC on `sock`, which it takes over.
errors::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<udp::socket> sock, transport::ServerTLSConfig tls,
                                                 std::string alpn, Config cfg);

}  // namespace tadmin::common::zel::pkg::quic
