#pragma once
// The DTLS listener's state, shared by the listener (dtls_server.cpp) and its
// peers (dtls_peer.cpp); only those sources include it.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/tls/owned.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_server.h"
#include "tarnvale-vpn-server/internal/utils/source_lines.h"

namespace tvpn::internal::core {

class DtlsPeer;

struct DtlsServer::Impl {
  boost::asio::io_context& io;
  DtlsServerOptions opts;
  tv::tls::SslCtxPtr ctx;
  dtls::CookieKey cookie;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::ip::udp::socket sock;
  std::unique_ptr<dtls::CookieGate> gate;  // on the strand
  std::mutex mu;  // over peers and candidates
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<DtlsPeer>> peers;
  // A handshake from the address of an established peer, beside it until
  // it completes: it gets the address's handshake records, the established
  // peer keeps the rest.
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<DtlsPeer>> candidates;
  // Handshakes of verified hellos in progress, under mu: at most one per
  // session, a few per source (SourceOf), and a bound in all.
  int handshakes = 0;
  std::map<std::string, std::weak_ptr<DtlsPeer>> handshaking;  // by session id
  std::map<std::string, int> per_source;
  // Lines about refused hellos and failed handshakes, bounded per source.
  std::mutex lines_mu;
  utils::SourceLines lines;
  boost::asio::steady_timer sweep;  // on the strand
  // The listener shares its port: an established peer gets a socket of its
  // own, connected to it, and the kernel hands that socket the peer's
  // datagrams, on the peer's thread.
  bool shared_port = false;
  int family = AF_INET6;
  boost::asio::ip::udp::endpoint local;

  // Addresses whose channel ended lately, with the session it served: a
  // client that goes on sending there after its session got a new tunnel
  // is told the port is closed, so that it starts a new handshake at once.
  struct Gone {
    std::string dtls_sid;
    boost::asio::ip::udp::endpoint local;  // where the client sent to
    std::chrono::steady_clock::time_point until, told{};
  };
  std::map<boost::asio::ip::udp::endpoint, Gone> gone;  // under mu
  int raw4 = -1, raw6 = -1;            // for the port-unreachable answers; -1 without the right

  explicit Impl(boost::asio::io_context& i);
  ~Impl() {
    if (raw4 >= 0) ::close(raw4);
    if (raw6 >= 0) ::close(raw6);
  }
  // Called when the channel of an established peer ends.
  void ChannelEnded(const boost::asio::ip::udp::endpoint& peer, const std::string& dtls_sid);
  // A datagram of no handshake from an address without a peer.
  void Stray(const boost::asio::ip::udp::endpoint& from);
  boost::asio::awaitable<void> Demux(std::shared_ptr<Impl> self);
  // Hands one datagram to its peer, starting one for a verified hello.
  void Sort(const std::shared_ptr<Impl>& self, const boost::asio::ip::udp::endpoint& from, std::span<const uint8_t> data);
  // A hello for the cookie check; `old` is the established peer of its address.
  void Admit(const std::shared_ptr<Impl>& self, const boost::asio::ip::udp::endpoint& from,
             std::span<const uint8_t> hello, const std::shared_ptr<DtlsPeer>& old);
  void Remove(const boost::asio::ip::udp::endpoint& ep, const DtlsPeer* p);
  // Gives back the handshake slot of `p`, once; its handshake ended.
  void EndHandshake(DtlsPeer* p);
  void ReleaseLocked(DtlsPeer& p);  // under mu
  // Prints a line about `from`, unless its lines are held back.
  void Say(const boost::asio::ip::udp::endpoint& from, const std::string& text);
  boost::asio::awaitable<void> Sweep(std::shared_ptr<Impl> self);
  // A datagram from the address of `p`, which has a handshake beside it,
  // for that handshake or the peer it became.
  void Beside(const boost::asio::ip::udp::endpoint& ep, const DtlsPeer* p, std::span<const uint8_t> data);
  // A completed handshake becomes its address's peer.
  void Promote(const boost::asio::ip::udp::endpoint& ep, const std::shared_ptr<DtlsPeer>& p);
  // A socket on the listener's port connected to `peer`; -1 when none can be had.
  int ConnectedSocket(const boost::asio::ip::udp::endpoint& peer) const;
};

}  // namespace tvpn::internal::core
