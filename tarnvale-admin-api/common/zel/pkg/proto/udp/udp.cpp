/*
 * Carries UDP datagrams between sockets and a pair of packet queues, for both ends of a tunnel. On
 * the service side Intake finds or opens one connected socket per user address, and a Reply task
 * per socket brings the answers back under that address. On the visitor side one socket serves all
 * users, so ForwardUserConn marks each datagram with its sender while a second task sends packets
 * to the address they name. The address helpers convert between endpoints, the message form and
 * the text that keys the socket table.
 */
#include "tarnvale-admin-api/common/zel/pkg/proto/udp/udp.h"

#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "lib/digest/digest.h"

namespace tadmin::common::zel::pkg::proto::udp {

namespace asio = boost::asio;
using asio::ip::udp;

msg::UDPPacket NewUDPPacket(std::span<const std::uint8_t> payload, std::optional<msg::UdpAddr> laddr,
                            std::optional<msg::UdpAddr> raddr) {
  return msg::UDPPacket{
      .Content = tv::digest::Base64Encode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())),
      .LocalAddr = std::move(laddr),
      .RemoteAddr = std::move(raddr)};
}

std::optional<std::string> GetContent(const msg::UDPPacket& p) { return tv::digest::Base64Decode(p.Content); }

msg::UdpAddr ToUdpAddr(const Endpoint& ep) {
  msg::UdpAddr a;
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.scope_id() != 0) {
      a.Zone = std::to_string(v6.scope_id());
      v6.scope_id(0);
    }
    a.IP = v6.to_string();
  } else {
    a.IP = ip.to_string();
  }
  a.Port = ep.port();
  return a;
}

std::optional<Endpoint> ToEndpoint(const msg::UdpAddr& a) {
  // The range is checked before the cast below, which would wrap: 65536 would turn into port 0.
  if (a.Port < 0 || a.Port > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(a.Zone.empty() ? a.IP : a.IP + "%" + a.Zone, ec);
  if (ec) return std::nullopt;
  return Endpoint(ip, static_cast<std::uint16_t>(a.Port));
}

std::string AddrText(const msg::UdpAddr& a) {
  std::string host = a.Zone.empty() ? a.IP : a.IP + "%" + a.Zone;
  // The brackets keep the colons of an IPv6 host apart from the one before the port: fe80::1 with
  // zone 2 and port 53 gives [fe80::1%2]:53.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(a.Port);
}

namespace {

using Clock = std::chrono::steady_clock;

// One remote user's socket towards the local service.
struct UserSocket {
  explicit UserSocket(const asio::any_io_executor& ex) : sock(ex), deadline(ex) {}
  udp::socket sock;
  asio::steady_timer deadline;
  Clock::time_point last_active = Clock::now();
  // Ends both waits that Reply may be in, so a close by Intake or by an eviction makes that task
  // finish and clean up by itself.
  void Close() {
    boost::system::error_code ignored;
    sock.close(ignored);
    deadline.cancel();
  }
};

class ForwarderImpl final : public Forwarder, public std::enable_shared_from_this<ForwarderImpl> {
 public:
  ForwarderImpl(asio::any_io_executor ex, Endpoint dst, std::shared_ptr<msg::SendQueue> read_ch,
                std::shared_ptr<msg::SendQueue> send_ch, ForwarderOptions opts)
      : ex_(std::move(ex)),
        dst_(dst),
        read_ch_(std::move(read_ch)),
        send_ch_(std::move(send_ch)),
        opts_(opts) {}

  std::size_t SocketCount() const override { return table_.size(); }

  asio::awaitable<void> Intake() {
    auto self = shared_from_this();
    while (auto m = co_await read_ch_->Receive()) {
      auto* p = std::get_if<msg::UDPPacket>(&*m);
      if (!p || !p->RemoteAddr) continue;
      auto payload = GetContent(*p);
      if (!payload) continue;
      const auto key = AddrText(*p->RemoteAddr);
      auto [us, fresh] = Lookup(key);
      if (!us) continue;
      us->last_active = Clock::now();
      auto [ec, n] = co_await us->sock.async_send(asio::buffer(*payload), asio::as_tuple(asio::use_awaitable));
      if (ec) us->Close();
      // Reply is started even when the first send failed: its receive then fails on the closed
      // socket and it takes the entry out of the table, which Close alone does not do.
      if (fresh) {
        asio::co_spawn(ex_, Reply(us, key, *p->RemoteAddr), tv::async::LogFailure("udp forwarder reply"));
      }
    }
  }

 private:
  // The user's socket, made when there is none (fresh); null when none can
  // be opened.
  std::pair<std::shared_ptr<UserSocket>, bool> Lookup(const std::string& key) {
    if (auto it = table_.find(key); it != table_.end()) return {it->second, false};
    // Makes room before the new entry goes in: with a limit of 1024 and 1024 entries, one is
    // dropped and the new one makes 1024 again.
    if (table_.size() >= opts_.MaxSockets) EvictIdlest();
    auto us = std::make_shared<UserSocket>(ex_);
    boost::system::error_code ec;
    us->sock.open(dst_.protocol(), ec);
    // Connecting fixes the peer, so the kernel delivers datagrams from dst_ only and Reply needs
    // no check of the sender.
    if (!ec) us->sock.connect(dst_, ec);
    if (ec) return {nullptr, false};
    table_[key] = us;
    return {us, true};
  }

  void EvictIdlest() {
    auto idlest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      // On a tie the strict comparison keeps the entry that comes first in key order.
      if (it->second->last_active < idlest->second->last_active) idlest = it;
    }
    if (idlest == table_.end()) return;
    idlest->second->Close();
    table_.erase(idlest);
  }

  asio::awaitable<void> Reply(std::shared_ptr<UserSocket> us, std::string key, msg::UdpAddr user) {
    auto self = shared_from_this();
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::uint8_t> buf(opts_.BufSize);
    while (true) {
      us->deadline.expires_after(opts_.ReplyTimeout);
      auto r = co_await (us->sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                         us->deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 is the receive; anything else means the deadline ended first. Because as_tuple
      // returns errors instead of throwing them, a failed receive also counts as index 0 and is
      // told apart by ec.
      if (r.index() != 0) break;
      auto [ec, n] = std::get<0>(r);
      if (ec) break;
      us->last_active = Clock::now();
      auto sent = send_ch_->TrySend(NewUDPPacket(std::span(buf.data(), n), std::nullopt, user));
      if (sent == msg::SendQueue::TryResult::kClosed) break;
    }
    // A socket evicted or replaced under the same key is no longer ours to remove.
    if (auto it = table_.find(key); it != table_.end() && it->second == us) table_.erase(it);
    us->Close();
  }

  asio::any_io_executor ex_;
  Endpoint dst_;
  std::shared_ptr<msg::SendQueue> read_ch_;
  std::shared_ptr<msg::SendQueue> send_ch_;
  ForwarderOptions opts_;
  std::map<std::string, std::shared_ptr<UserSocket>> table_;
};

}  // namespace

std::shared_ptr<Forwarder> StartForwarder(asio::any_io_executor ex, Endpoint dst,
                                          std::shared_ptr<msg::SendQueue> read_ch,
                                          std::shared_ptr<msg::SendQueue> send_ch, ForwarderOptions opts) {
  auto f = std::make_shared<ForwarderImpl>(ex, dst, std::move(read_ch), std::move(send_ch), opts);
  asio::co_spawn(ex, f->Intake(), tv::async::LogFailure("udp forwarder"));
  return f;
}

asio::awaitable<void> ForwardUserConn(std::shared_ptr<udp::socket> sock, std::shared_ptr<msg::SendQueue> read_ch,
                                      std::shared_ptr<msg::SendQueue> send_ch, std::size_t buf_size) {
  // The pointers come in as parameters and not as captures: parameters are copied into the
  // coroutine frame, while captures would be gone with the lambda object once ForwardUserConn
  // returns.
  auto to_users = [](std::shared_ptr<udp::socket> sock, std::shared_ptr<msg::SendQueue> read_ch) -> asio::awaitable<void> {
    while (auto m = co_await read_ch->Receive()) {
      auto* p = std::get_if<msg::UDPPacket>(&*m);
      if (!p || !p->RemoteAddr) continue;
      auto payload = GetContent(*p);
      auto to = ToEndpoint(*p->RemoteAddr);
      if (!payload || !to) continue;
      co_await sock->async_send_to(asio::buffer(*payload), *to, asio::as_tuple(asio::use_awaitable));
    }
  };
  asio::co_spawn(sock->get_executor(), to_users(sock, read_ch), tv::async::LogFailure("udp visitor writer"));
  std::vector<std::uint8_t> buf(buf_size);
  while (true) {
    Endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // A refusal reported for an earlier send can surface in this receive. It concerns one user,
    // and the socket goes on serving the others.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    auto sent = send_ch->TrySend(NewUDPPacket(std::span(buf.data(), n), std::nullopt, ToUdpAddr(from)));
    if (sent == msg::SendQueue::TryResult::kClosed) co_return;
  }
}

}  // namespace tadmin::common::zel::pkg::proto::udp
