/*
 * Learns the public addresses of a UDP socket from STUN servers and hands back a fresh socket on
 * the same local port. Prepare runs Discover, classifies the addresses found and binds the new
 * socket. Within Discover, a spawned readLoop moves datagrams from the socket into a bounded
 * channel, and doSTUNRequest sends a request and takes the next datagram from that channel or
 * times out. Requests have to run one after another, because answers are not matched to them. The
 * discovery socket must be closed before Prepare can bind its port again.
 */
#include "tarnvale-admin-api/common/zel/pkg/nathole/discovery.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/classify.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/stun.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dns.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

namespace tadmin::common::zel::pkg::nathole {

namespace asio = boost::asio;
using asio::ip::udp;
using errors::Fail;

namespace {

// Read anew for each request, so a change takes effect from the next one; atomic so that
// SetResponseTimeout can be called from another thread.
std::atomic<std::int64_t> response_timeout_ms{3000};

constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kQueueSize = 10;

// One datagram as the discovery socket received it.
struct Message {
  std::vector<std::uint8_t> Body;
  std::string Addr;
};

struct StunResponse {
  std::string externalAddr;
  std::string otherAddr;
};

std::string EndpointText(const udp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), ep.port()); }

asio::awaitable<errors::Result<udp::endpoint>> ResolveUDP4(std::string addr) {
  return util::net::ResolveUDPAddr(std::move(addr), true);
}

// Instances must be owned by a shared_ptr, as listen arranges, because readLoop calls
// shared_from_this to keep the object while it runs.
class DiscoverConn : public std::enable_shared_from_this<DiscoverConn> {
 public:
  explicit DiscoverConn(udp::socket s) : conn(std::move(s)), messageChan(conn.get_executor(), kQueueSize) {}

  static asio::awaitable<errors::Result<std::shared_ptr<DiscoverConn>>> listen(std::string localAddr) {
    auto ex = co_await asio::this_coro::executor;
    udp::endpoint bind_to(udp::v4(), 0);
    if (!localAddr.empty()) {
      auto r = co_await ResolveUDP4(localAddr);
      if (!r) co_return std::unexpected(r.error());
      bind_to = *r;
    }
    udp::socket s(ex);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.bind(bind_to, ec);
    if (ec) co_return Fail("listen udp " + EndpointText(bind_to) + ": " + ec.message());
    auto c = std::make_shared<DiscoverConn>(std::move(s));
    // With port 0 the system picks the port at bind, so the real one is known only now; Prepare
    // needs it to bind again.
    c->localAddr = c->conn.local_endpoint(ec);
    co_return c;
  }

  // Queues every datagram, waiting while the queue is full; ends at the
  // first failed read or once the queue is closed.
  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    for (;;) {
      Message m;
      m.Body.resize(kReadSize);
      udp::endpoint from;
      auto [ec, n] = co_await conn.async_receive_from(asio::buffer(m.Body), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      m.Body.resize(n);
      m.Addr = EndpointText(from);
      boost::system::error_code ok;
      auto [sent] = co_await messageChan.async_send(ok, std::move(m), asio::as_tuple(asio::use_awaitable));
      if (sent) co_return;
    }
  }

  asio::awaitable<errors::Result<StunResponse>> doSTUNRequest(std::string addr) {
    using namespace asio::experimental::awaitable_operators;
    auto server = co_await ResolveUDP4(addr);
    if (!server) co_return std::unexpected(server.error());
    auto tid = stun::NewTransactionID();
    if (!tid) co_return std::unexpected(tid.error());
    stun::Message req;
    req.type = stun::kBindingRequest;
    req.transaction_id = *tid;
    auto bytes = stun::Encode(req);
    auto [sec, sent] = co_await conn.async_send_to(asio::buffer(bytes), *server, asio::as_tuple(asio::use_awaitable));
    if (sec) co_return Fail("write udp " + EndpointText(localAddr) + "->" + EndpointText(*server) + ": " + sec.message());

    // The clock starts after the send, so name lookup and sending do not count against the
    // timeout.
    asio::steady_timer timer(conn.get_executor(), std::chrono::milliseconds(response_timeout_ms.load()));
    auto got = co_await (messageChan.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means that the timer finished first; the operator has then cancelled the receive.
    if (got.index() == 1) co_return Fail("wait response from stun server timeout");
    auto& [rec, m] = std::get<0>(got);
    if (rec) co_return Fail("wait response from stun server timeout");

    // Whatever came first is the answer: neither its sender nor its
    // transaction id is checked.
    auto answer = stun::Decode(m.Body);
    if (!answer) co_return std::unexpected(answer.error());
    StunResponse resp;
    if (auto* a = answer->Get(stun::kAttrMappedAddress)) {
      if (auto v = stun::DecodeAddress(a->value)) resp.externalAddr = v->String();
    }
    // The XOR form is read second and so wins over the plain mapped address when both decode; if
    // it does not decode, the plain value stays. The other address below overrides the changed
    // address in the same way.
    if (auto* a = answer->Get(stun::kAttrXorMappedAddress)) {
      if (auto v = stun::DecodeXorAddress(a->value, answer->transaction_id)) resp.externalAddr = v->String();
    }
    if (auto* a = answer->Get(stun::kAttrChangedAddress)) {
      if (auto v = stun::DecodeAddress(a->value)) resp.otherAddr = v->String();
    }
    if (auto* a = answer->Get(stun::kAttrOtherAddress)) {
      if (auto v = stun::DecodeAddress(a->value)) resp.otherAddr = v->String();
    }
    co_return resp;
  }

  asio::awaitable<errors::Result<std::vector<std::string>>> discoverFromStunServer(std::string addr) {
    auto resp = co_await doSTUNRequest(addr);
    if (!resp) co_return std::unexpected(resp.error());
    if (resp->externalAddr.empty()) co_return Fail("no external address found");
    std::vector<std::string> out{resp->externalAddr};
    // Asking a second address shows whether the NAT maps by destination, and lets one server yield
    // two public addresses. A failed request here fails the whole call, while an answer without a
    // mapped address merely adds nothing.
    if (!resp->otherAddr.empty()) {
      auto other = co_await doSTUNRequest(resp->otherAddr);
      if (!other) co_return std::unexpected(other.error());
      if (!other->externalAddr.empty()) out.push_back(other->externalAddr);
    }
    co_return out;
  }

  // The socket first, so that the reader ends at its failed read; the
  // queue too, for a reader waiting on a full queue.
  void Close() {
    boost::system::error_code ignored;
    conn.close(ignored);
    messageChan.close();
  }

  // Declared before messageChan because the constructor takes the channel's executor from conn,
  // and members are initialised in declaration order.
  udp::socket conn;
  udp::endpoint localAddr;
  // The channel has no lock of its own, so the read loop and the requests need a common thread or
  // strand.
  asio::experimental::channel<void(boost::system::error_code, Message)> messageChan;
};

}  // namespace

void SetResponseTimeout(std::chrono::milliseconds timeout) { response_timeout_ms = timeout.count(); }

asio::awaitable<errors::Result<DiscoverResult>> Discover(std::vector<std::string> stunServers, std::string localAddr) {
  auto c = co_await DiscoverConn::listen(std::move(localAddr));
  if (!c) co_return std::unexpected(c.error());
  auto conn = *c;
  // The loop has to run for a request to be answered, since doSTUNRequest takes answers from the
  // channel and does not read the socket itself.
  asio::co_spawn(conn->conn.get_executor(), conn->readLoop(), tv::async::LogFailure("nathole: discovery read loop"));

  DiscoverResult out;
  out.local_addr = conn->localAddr;
  for (const auto& server : stunServers) {
    auto addrs = co_await conn->discoverFromStunServer(server);
    if (!addrs) {
      // One failing server ends the discovery and drops the addresses already learnt; closing lets
      // the spawned loop finish.
      conn->Close();
      co_return std::unexpected(addrs.error());
    }
    out.addrs.insert(out.addrs.end(), addrs->begin(), addrs->end());
  }
  conn->Close();
  co_return out;
}

asio::awaitable<errors::Result<PrepareResult>> Prepare(std::vector<std::string> stunServers) {
  auto found = co_await Discover(std::move(stunServers), "");
  if (!found) co_return Fail("discover error: " + found.error().What());
  if (found->addrs.size() < 2) co_return Fail("discover error: not enough addresses");

  auto localIPs = ListLocalIPsForNatHole(10);
  // Failing to list local addresses is not fatal: AssistedAddrs then stays empty.
  std::vector<std::string> ips = localIPs ? *localIPs : std::vector<std::string>{};

  auto feature = ClassifyNATFeature(found->addrs, ips);
  if (!feature) co_return Fail("classify nat feature error: " + feature.error().What());

  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  // The NAT mapping belongs to the local port, so the public addresses learnt above can hold for
  // this socket only if it gets the same port.
  if (!ec) sock->bind(found->local_addr, ec);
  if (ec) {
    co_return Fail("listen local udp addr error: listen udp " + EndpointText(found->local_addr) + ": " + ec.message());
  }
  auto port = sock->local_endpoint(ec).port();

  PrepareResult r;
  r.Addrs = std::move(found->addrs);
  for (const auto& ip : ips) r.AssistedAddrs.push_back(JoinHostPort(ip, port));
  r.ListenConn = std::move(sock);
  r.NatType = feature->NatType;
  r.Behavior = feature->Behavior;
  co_return r;
}

}  // namespace tadmin::common::zel::pkg::nathole
