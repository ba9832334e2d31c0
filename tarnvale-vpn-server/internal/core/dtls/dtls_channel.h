#pragma once
// The DTLS data channel of a tunnel over one established DTLS connection:
// the reader (datagrams from the client) here, the sending side through
// the channel's DtlsSession (the tunnel's device reader calls it).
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
class DtlsLink : public session::DtlsSender {
 public:
  // The next record's plaintext in buf (records larger than buf are
  // dropped); an error when the connection ends or `timeout` passes.
  // Without `wait`, 0 at once when no datagram is waiting.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> Read(
      std::span<uint8_t> buf, std::chrono::steady_clock::duration timeout, bool wait = true) = 0;
  // Sends one record.
  virtual std::expected<void, std::string> Write(std::span<const uint8_t> datagram) = 0;
  // Sends close_notify once and wakes a waiting Read.
  virtual void Close() = 0;
  // Closes without close_notify.
  virtual void Abandon() { Close(); }

  bool SendRecord(std::span<const uint8_t> record) override { return Write(record).has_value(); }
};

// Hands a client packet to the device side; true when the tunnel is closed.
// Empty: the tunnel's own device path.
using PayloadInFn = std::function<bool(session::ConnSession&, std::span<const uint8_t>)>;

// Runs the reader until the channel ends, on the link's executor (where
// its calls are serialised and, in the gateway, the tunnel's thread).
// Without a second channel state (one is active) the link is closed at once.
boost::asio::awaitable<void> LinkDtls(std::shared_ptr<DtlsLink> link, std::shared_ptr<session::ConnSession> conn,
                                      PayloadInFn payload_in);

// Sends one packet from the device as a DTLS datagram, compressed when the
// codec makes it smaller: the packet is at buf + 1, buf[0] takes the type.
// The bytes sent, 0 when the packet cannot be sent, -1 when the channel failed.
int64_t SendDtlsPacket(const session::CmpEncoding* codec, int64_t min_compress, session::DtlsSender& out,
                       uint8_t* buf, std::size_t len);

}  // namespace tvpn::internal::core
