#pragma once
// The gateway's DTLS 1.2 listener: one UDP socket, datagrams sorted by peer
// address onto per-peer DTLS state, sessions resumed only from what the
// tunnel set-up announced.
#include <cstdint>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarnvale-vpn-server/internal/core/dtls/dtls_channel.h"

namespace boost::asio {
class io_context;
}

namespace tvpn::internal::core {

struct DtlsServerOptions {
  // Where client data packets go; by default the tunnel's device path.
  PayloadInFn payload_in;
  // Verified handshakes in progress at once, in all and from one source
  // address (an IPv6 /64); further hellos are dropped. One session has one
  // at a time: its newer hello replaces the older.
  int max_handshakes = 64;
  int max_source_handshakes = 4;
  std::chrono::seconds handshake_timeout{5};
  // An established channel that has read and sent nothing for this long
  // gives OpenSSL's record buffers back until its next record.
  std::chrono::steady_clock::duration idle_buffers = std::chrono::seconds(2);
  // The clock of the cookies' time slots; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class DtlsServer {
 public:
  ~DtlsServer();
  uint16_t Port() const;
  struct Impl;

 private:
  friend std::expected<std::unique_ptr<DtlsServer>, std::string> ListenDtls(boost::asio::io_context&,
                                                                            std::string_view,
                                                                            DtlsServerOptions);
  explicit DtlsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Generates the per-start certificate, binds `address` (":port" or
// "host:port") and serves on io until the server is destroyed.
std::expected<std::unique_ptr<DtlsServer>, std::string> ListenDtls(boost::asio::io_context& io,
                                                                   std::string_view address,
                                                                   DtlsServerOptions options = {});

// Listens on ServerDTLSAddr, prints "listen DTLS server <addr>" and serves
// until the process ends. A failure is logged and ends the process (status 1).
void StartDtlsServer(boost::asio::io_context& io);

}  // namespace tvpn::internal::core
