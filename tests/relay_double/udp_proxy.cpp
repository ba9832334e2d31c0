// The relay server's side of a udp proxy: its public UDP port, and the
// datagrams of every user carried over the proxy's current work connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/digest/digest.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"
#include "tests/relay_double/layers.h"
#include "tests/relay_double/relay_double.h"

namespace tests::relay_double {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tadmin::common::zel::pkg::util::stream::AsyncStream;

// Carries datagrams between a public UDP socket and a work connection requested from the proxy's
// client. PublishUdp binds the socket and starts two coroutines: one turns users' datagrams into
// packets on a queue, the other obtains work connections one after another, drains that queue into
// them and sends the replies back out. The queue pointer, the closed flag and the map of proxies
// are shared under mu_, and waiters are woken by replacing the accepted_ signal and closing the
// old one.
struct RelayDouble::UdpPublished {
  std::shared_ptr<udp::socket> sock;
  // Weak, so that this record does not keep the control connection alive; ServeUdp locks it for
  // each round and stops once it is gone.
  std::weak_ptr<Connection> control;
  // Only compared, never dereferenced, so it still identifies the owner after the weak pointer has
  // expired.
  const Connection* owner = nullptr;
  msg::NewProxy request;
  std::shared_ptr<msg::SendQueue> out;  // towards the current work connection
  int work_conns = 0;
  bool closed = false;
};

void RelayDouble::PublishUdp(const std::shared_ptr<Connection>& control, const msg::NewProxy& np,
                             msg::NewProxyResp& resp) {
  // Must come before the map entry is replaced: after that, UnbindUdp could no longer find the
  // older record to close its socket.
  Unbind(np.ProxyName);
  auto p = std::make_shared<UdpPublished>();
  p->sock = std::make_shared<udp::socket>(ex_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  p->control = control;
  p->owner = control.get();
  p->request = np;
  resp.RemoteAddr = ":" + std::to_string(p->sock->local_endpoint().port());
  std::shared_ptr<msg::DoneSignal> old;
  {
    std::lock_guard lock(mu_);
    proxy_frames_.push_back("NewProxy " + np.ProxyName);
    udp_published_[np.ProxyName] = p;
    // The signal is swapped under the same lock as the change it announces and closed afterwards,
    // so a woken waiter finds the new state and later waiters get a fresh signal.
    old = std::exchange(accepted_, std::make_shared<msg::DoneSignal>(ex_));
  }
  old->Close();
  asio::co_spawn(ex_, UdpFromUsers(p), asio::detached);
  asio::co_spawn(ex_, ServeUdp(np.ProxyName, p), asio::detached);
}

void RelayDouble::UnbindUdp(const std::string& name) {
  std::shared_ptr<UdpPublished> p;
  {
    std::lock_guard lock(mu_);
    auto it = udp_published_.find(name);
    if (it == udp_published_.end()) return;
    p = it->second;
    udp_published_.erase(it);
    // Set under mu_, where ServeUdp checks it before installing a queue, so no work connection can
    // be attached after this. Closing the queue ends the writer, which closes the stream and with
    // it the read loop.
    p->closed = true;
    if (p->out) p->out->Close();
  }
  boost::system::error_code ignored;
  p->sock->close(ignored);
}

void RelayDouble::UnbindUdpOf(const Connection* control) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, p] : udp_published_) {
      if (p->owner == control) names.push_back(name);
    }
  }
  // Done after the loop and outside the lock, because UnbindUdp takes mu_ itself and erases from
  // the map being walked.
  for (const auto& n : names) UnbindUdp(n);
}

asio::awaitable<void> RelayDouble::UdpFromUsers(std::shared_ptr<UdpPublished> p) {
  std::vector<char> buf(65536);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await p->sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // A refusal does not mean that the public port is unusable, so receiving goes on. Other
    // errors, such as the abort when UnbindUdp closes the socket, end the loop.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    msg::UDPPacket packet{.Content = tv::digest::Base64Encode(std::string_view(buf.data(), n)),
                          .RemoteAddr = msg::UdpAddr{.IP = from.address().to_string(), .Port = from.port()}};
    std::shared_ptr<msg::SendQueue> out;
    {
      std::lock_guard lock(mu_);
      out = p->out;
    }
    // Without a work connection, or when the queue does not take the packet, the datagram is
    // dropped, as UDP permits.
    if (out) out->TrySend(std::move(packet));
  }
}

asio::awaitable<void> RelayDouble::ServeUdp(std::string name, std::shared_ptr<UdpPublished> p) {
  while (true) {
    std::shared_ptr<Connection> control;
    {
      std::lock_guard lock(mu_);
      if (p->closed) co_return;
      control = p->control.lock();
    }
    if (!control) co_return;
    auto work = co_await OwnerWorkConn(control, name);
    if (!work) co_return;
    auto layered = Layered(work->Raw(), p->request.UseEncryption, p->request.UseCompression, opts_.token);
    if (!layered) {
      work->Raw()->Close();
      co_return;
    }
    std::shared_ptr<AsyncStream> s = *layered;
    auto out = std::make_shared<msg::SendQueue>(ex_, 1024);
    std::shared_ptr<msg::DoneSignal> old;
    {
      std::lock_guard lock(mu_);
      // Checked again because the proxy may have been unbound while this coroutine waited for the
      // work connection.
      if (p->closed) {
        s->Close();
        co_return;
      }
      p->out = out;
      ++p->work_conns;
      old = std::exchange(accepted_, std::make_shared<msg::DoneSignal>(ex_));
    }
    old->Close();
    // The writer shares ownership of queue and stream. If a write fails it closes the stream,
    // which ends the read loop below; that loop in turn closes the queue when it ends.
    asio::co_spawn(ex_, [out, s]() -> asio::awaitable<void> {
      while (auto m = co_await out->Receive()) {
        if (!co_await msg::WriteMsg(*s, *m)) break;
      }
      s->Close();
    }, asio::detached);
    while (true) {
      auto m = co_await msg::ReadMsg(*s);
      if (!m) break;
      const auto* packet = std::get_if<msg::UDPPacket>(&*m);
      // Other messages and packets without an address are skipped without ending the session.
      if (!packet || !packet->RemoteAddr) continue;
      auto payload = tv::digest::Base64Decode(packet->Content);
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(packet->RemoteAddr->IP, ec);
      if (!payload || ec) continue;
      co_await p->sock->async_send_to(asio::buffer(*payload), udp::endpoint(ip, std::uint16_t(packet->RemoteAddr->Port)),
                                      asio::as_tuple(asio::use_awaitable));
    }
    out->Close();
    s->Close();
    std::lock_guard lock(mu_);
    // Back to null, so datagrams are dropped and PublicUdpPort waits until the next round has a
    // work connection.
    if (p->out == out) p->out = nullptr;
  }
}

// Waits for a work connection as well as the port, so that a datagram sent next is not dropped for
// want of one.
asio::awaitable<std::uint16_t> RelayDouble::PublicUdpPort(std::string name) {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      auto it = udp_published_.find(name);
      if (it != udp_published_.end() && it->second->out) co_return it->second->sock->local_endpoint().port();
      wait = accepted_;
    }
    co_await wait->Wait();
  }
}

bool RelayDouble::SendOnUdpWork(const std::string& name, const msg::Message& m) {
  std::shared_ptr<msg::SendQueue> out;
  {
    std::lock_guard lock(mu_);
    auto it = udp_published_.find(name);
    if (it != udp_published_.end()) out = it->second->out;
  }
  // True means queued, not yet written to the connection.
  return out && out->TrySend(m) == msg::SendQueue::TryResult::kSent;
}

int RelayDouble::UdpWorkConns(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = udp_published_.find(name);
  return it == udp_published_.end() ? 0 : it->second->work_conns;
}

}  // namespace tests::relay_double
