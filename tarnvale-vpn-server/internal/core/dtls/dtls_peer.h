#pragma once
// One peer address of the DTLS listener: its DTLS state, its handshake, then
// its channel, on the tunnel's thread once established. Only the listener's
// sources include it.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "tarnvale-vpn-server/internal/core/dtls/dtls_channel.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_server_impl.h"

namespace tvpn::internal::core {

// The session store: the 48-byte master secret announced for a session id
// (registry lookup); false, with the reason, when there is none.
bool StoreGet(const unsigned char* id, std::size_t len, unsigned char out[48], std::string& why);

// "192.0.2.7:40000" (an IPv4 client of a dual-stack socket as IPv4), "[2001:db8::7]:40000".
std::string PeerText(const boost::asio::ip::udp::endpoint& ep);
// What a source counts by: its IPv4 address, or its IPv6 /64.
std::string SourceOf(const boost::asio::ip::udp::endpoint& ep);

class DtlsPeer : public DtlsLink, public std::enable_shared_from_this<DtlsPeer> {
 public:
  using Clock = std::chrono::steady_clock;

  // `ssl`: the handshake state of a verified hello, from the listener's
  // cookie check; the peer owns it from here.
  DtlsPeer(std::shared_ptr<DtlsServer::Impl> srv, boost::asio::ip::udp::endpoint ep, SSL* ssl);
  ~DtlsPeer() override { SSL_free(ssl_); }

  const boost::asio::strand<boost::asio::io_context::executor_type>& Strand() const { return strand_; }
  const boost::asio::ip::udp::endpoint& Endpoint() const { return ep_; }

  // Hands a datagram to the peer where it runs: its strand during the
  // handshake, the tunnel's thread once its channel moved there.
  void Post(std::vector<uint8_t> d);
  void Deliver(std::vector<uint8_t> d, bool on_target);

  const boost::asio::any_io_executor& Executor() const override { return exec_; }

  boost::asio::awaitable<void> Run();

  // DtlsLink
  boost::asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<uint8_t> buf, Clock::duration timeout,
                                                                       bool wait) override;
  void BeginBatch() override { dtls::Hold(q_); }
  void EndBatch() override { dtls::SendHeld(q_); }
  std::expected<void, std::string> Write(std::span<const uint8_t> d) override;
  void Close() override { Close(true); }
  void Abandon() override { Close(false); }
  void Close(bool notify);
  // Closes the peer where it runs, without close_notify: a newer peer of
  // its address took its place.
  void Retire();

  // Set by the listener before the peer runs: the established peer of the
  // same address that this new handshake replaces once it completes.
  std::weak_ptr<DtlsPeer> replaces_;
  std::atomic<bool> established{false};
  // A handshake runs beside this established peer (set under the
  // listener's lock): its own socket's traffic goes there too.
  std::atomic<bool> beside_{false};
  // The handshake slot, under the listener's lock: the session it is for
  // and the source it counts against.
  std::string sid_, source_;
  bool slot_ = false;

 private:
  boost::asio::awaitable<void> ReadOwnSocket(std::shared_ptr<DtlsPeer> self);
  void LeaveOwnSocket();
  boost::asio::awaitable<void> Channel(std::shared_ptr<DtlsPeer> self, std::shared_ptr<session::ConnSession> conn);
  boost::asio::awaitable<std::string> Handshake();
  boost::asio::awaitable<bool> WaitInput(Clock::time_point until);
  // OpenSSL's record buffers, set up again where they were given back
  // before anything that may write (a DTLS write has no buffer of its own).
  bool Buffers();

  std::shared_ptr<DtlsServer::Impl> srv_;
  boost::asio::ip::udp::endpoint ep_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::mutex exec_mu_;  // over exec_ and moved_ for Post
  boost::asio::any_io_executor exec_;
  bool moved_ = false;
  std::unique_ptr<boost::asio::steady_timer> wake_;
  SSL* ssl_ = nullptr;
  std::weak_ptr<session::ConnSession> linked_;  // set on the peer's strand before its channel runs
  dtls::HelloState hello_;
  dtls::DgramQueues q_;
  std::unique_ptr<boost::asio::ip::udp::socket> own_;  // on the tunnel's thread, once established there
  bool closed_ = false;
  bool bare_ = false;       // the record buffers were given back
  std::uint64_t uses_ = 0;  // records read and written: a channel whose count stands still is idle
};

}  // namespace tvpn::internal::core
