#pragma once
// The DTLS data channel of a tunnel: the reader (datagrams from the client)
// and the writer (packets from PayloadOutDtls), over one established DTLS
// connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::core {

// One established DTLS connection, as the channel sees it.
class DtlsLink {
 public:
  virtual ~DtlsLink() = default;
  // The next record's plaintext in buf (records larger than buf are
  // dropped); an error when the connection ends or `timeout` passes.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> Read(
      std::span<uint8_t> buf, std::chrono::steady_clock::duration timeout) = 0;
  // Sends one record.
  virtual std::expected<void, std::string> Write(std::span<const uint8_t> datagram) = 0;
  // Sends close_notify once and wakes a waiting Read.
  virtual void Close() = 0;
};

// Hands a client packet to the device side; true when the tunnel is closed.
using PayloadInFn = std::function<boost::asio::awaitable<bool>(session::ConnSession&, session::PayloadPtr)>;

// Runs the reader until the channel ends; starts the writer on the same
// executor. Both must run where the link's calls are serialised. Without a
// second channel state (one is active) the link is closed at once.
boost::asio::awaitable<void> LinkDtls(std::shared_ptr<DtlsLink> link, std::shared_ptr<session::ConnSession> conn,
                                      PayloadInFn payload_in);

}  // namespace tvpn::internal::core
