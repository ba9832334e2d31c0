/*
 * Opens a direct UDP path between two peers behind NATs. PreCheck and ExchangeInfo talk to the
 * server through the transporter, and the NatHoleResp that ExchangeInfo returns tells MakeHole
 * whom to probe and how. MakeHole caps those instructions, sends probes from one or more sockets
 * to listed targets, port ranges and random ports, then waits for a datagram with the right sid.
 * Probes are built by EncodeMessage and read by DecodeMessageInto, so both peers need the same
 * key. Spawned tasks share a done flag and a Race without locks, so they need one thread or
 * strand.
 */
#include "tarnvale-admin-api/common/zel/pkg/nathole/nathole.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/classify.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/canonical_host.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/rand_id.h"

namespace tadmin::common::zel::pkg::nathole {

namespace asio = boost::asio;
using asio::ip::udp;
using errors::Fail;
using util::xlog::Logger;

namespace {

constexpr auto kDefaultReadTimeout = std::chrono::seconds(5);
constexpr std::size_t kReadSize = 1024;
constexpr auto kRangePause = std::chrono::milliseconds(2);
constexpr auto kRandomPause = std::chrono::milliseconds(15);
constexpr int kRandomPortMin = 1024;
constexpr int kRandomPortMax = 65534;
constexpr int kRandomDraws = 10;

// An engine per thread, seeded once, because one mt19937 may not be used by two threads at the
// same time.
std::mt19937& Rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

int RandomInt(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng()); }

std::string LocalText(const UdpSocket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string("<closed>") : JoinHostPort(ep.address().to_string(), ep.port());
}

std::string EndpointText(const udp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), ep.port()); }

// Targets are numeric: the server hands out addresses its STUN peers saw.
errors::Result<udp::endpoint> ResolveUDP4(const std::string& addr) {
  auto ep = util::udp::ParseUDPAddr(addr);
  if (ep && !ep->address().is_v4()) return Fail("address " + addr + ": not an IPv4 address");
  return ep;
}

// Removes just neighbouring repeats and keeps the order: a, a, b, a becomes a, b, a.
std::vector<std::string> DedupeConsecutive(std::vector<std::string> v) {
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// What the probes of one MakeHole call have in common. Spawned tasks take a copy, since they may
// outlive the call; a ttl of zero or less leaves the socket's own value in place.
struct Attempt {
  std::shared_ptr<Logger> log;
  std::string sid;
  std::string transactionID;
  std::string key;
  int ttl = 0;
};

asio::awaitable<errors::Result<void>> sendSidMessage(const Attempt& a, UdpSocket& conn, const std::string& target) {
  a.log->Tracef("send sid message from {} to {}{}", LocalText(conn), target,
                a.ttl > 0 ? " with ttl " + std::to_string(a.ttl) : std::string());
  auto raddr = ResolveUDP4(target);
  if (!raddr) co_return std::unexpected(raddr.error());
  msg::NatHoleSid sid;
  sid.TransactionID = a.transactionID.empty() ? NewTransactionID() : a.transactionID;
  sid.Sid = a.sid;
  sid.Response = false;
  // Zero to nineteen characters of padding, so that probes vary in length.
  sid.Nonce = std::string(static_cast<std::size_t>(RandomInt(0, 19)), '0');
  msg::Message m = sid;
  auto probe = EncodeMessage(m, a.key);
  if (!probe) co_return std::unexpected(probe.error());

  bool restore = false;
  asio::ip::unicast::hops original;
  // The TTL belongs to the socket, not to one datagram, so the old value is saved and put back
  // after the send, before the send's error is reported. If it cannot be read, no probe is sent;
  // if the new one cannot be set, the probe goes out with the old.
  if (a.ttl > 0) {
    boost::system::error_code ec;
    conn.get_option(original, ec);
    if (ec) {
      a.log->Tracef("get ttl error {}", ec.message());
      co_return Fail(ec.message());
    }
    a.log->Tracef("original ttl {}", original.value());
    conn.set_option(asio::ip::unicast::hops(a.ttl), ec);
    if (ec) {
      a.log->Tracef("set ttl error {}", ec.message());
    } else {
      restore = true;
    }
  }
  auto [ec, n] = co_await conn.async_send_to(asio::buffer(*probe), *raddr, asio::as_tuple(asio::use_awaitable));
  if (restore) {
    boost::system::error_code ignored;
    conn.set_option(original, ignored);
  }
  if (ec) co_return Fail("write udp " + LocalText(conn) + "->" + target + ": " + ec.message());
  co_return errors::Result<void>{};
}

asio::awaitable<void> Pause(asio::any_io_executor ex, Duration d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Probes each port of each range on each host; `budget` destinations at most.
asio::awaitable<void> sendSidMessageToRangePorts(const Attempt& a, UdpSocket& conn,
                                                 const std::vector<std::string>& addrs,
                                                 const std::vector<msg::PortsRange>& ranges, int budget) {
  auto ex = conn.get_executor();
  for (const auto& host : parseIPs(addrs)) {
    for (const auto& r : ranges) {
      for (int port = r.From; port <= r.To; ++port) {
        // Tested before it is lowered, so a budget of 2 lets two ports through and stops at the
        // third; a failed send uses it up too. The budget is a copy, so each call starts with its
        // own.
        if (budget-- <= 0) co_return;
        auto target = JoinHostPort(host, port);
        auto sent = co_await sendSidMessage(a, conn, target);
        if (!sent) a.log->Tracef("send sid message from {} to {} error: {}", LocalText(conn), target, sent.error().What());
        co_await Pause(ex, kRangePause);
      }
    }
  }
}

// Arguments are values or shared pointers because the task is spawned and may still run after
// MakeHole returns. count is the number of rounds, not datagrams: 3 rounds over 2 hosts make up to
// 6 probes with a pause of 15 ms after each, about 90 ms in all. done is looked at between rounds,
// so a started round finishes its hosts.
asio::awaitable<void> sendSidMessageToRandomPorts(Attempt a, std::shared_ptr<UdpSocket> conn,
                                                  std::vector<std::string> addrs, int count,
                                                  std::shared_ptr<bool> done) {
  auto ex = conn->get_executor();
  std::set<int> used;
  while (count > 0 && !*done) {
    int port = 0;
    for (int draw = 0; draw < kRandomDraws; ++draw) {
      int p = RandomInt(kRandomPortMin, kRandomPortMax);
      if (!used.contains(p)) {
        port = p;
        break;
      }
    }
    // Zero means that all ten draws hit used ports; the round is then spent without a probe, which
    // keeps the loop finite.
    if (port != 0) {
      used.insert(port);
      for (const auto& host : parseIPs(addrs)) {
        auto target = JoinHostPort(host, port);
        auto sent = co_await sendSidMessage(a, *conn, target);
        if (!sent) {
          a.log->Tracef("send sid message from {} to {} error: {}", LocalText(*conn), target, sent.error().What());
        }
        co_await Pause(ex, kRandomPause);
      }
    }
    --count;
  }
}

// Waits for a valid probe or answer until the deadline; junk datagrams do
// not move the deadline.
asio::awaitable<errors::Result<udp::endpoint>> waitDetectMessage(const Attempt& a, UdpSocket& conn,
                                                                 Duration timeout, bool sender) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(conn.get_executor(), timeout);
  std::vector<std::uint8_t> buf(kReadSize);
  for (;;) {
    udp::endpoint from;
    auto got = co_await (conn.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      auto [tec] = std::get<1>(got);
      if (tec) co_return Fail("read udp " + LocalText(conn) + ": operation canceled");
      co_return Fail("read udp " + LocalText(conn) + ": i/o timeout");
    }
    auto [ec, n] = std::get<0>(got);
    // A receive error ends the wait, unlike a datagram that merely fails to decode or carries
    // another sid.
    if (ec) co_return Fail("read udp " + LocalText(conn) + ": " + ec.message());
    a.log->Debugf("get udp message local {}, from {}", LocalText(conn), EndpointText(from));

    msg::NatHoleSid m;
    auto decoded = DecodeMessageInto(std::span(buf.data(), n), a.key, m);
    if (!decoded) {
      a.log->Warnf("decode sid message error: {}", decoded.error().What());
      continue;
    }
    if (m.Sid != a.sid) {
      a.log->Warnf("get sid message with wrong sid: {}, expect: {}", m.Sid, a.sid);
      continue;
    }
    if (!m.Response) {
      // A sender waits for an answer, since that shows its own probe got through; a bare probe
      // from the peer is passed over. The other side returns the same message with Response set,
      // and takes the probe itself as success.
      if (sender) continue;
      m.Response = true;
      msg::Message reply = m;
      auto bytes = EncodeMessage(reply, a.key);
      if (!bytes) {
        a.log->Warnf("encode sid message error: {}", bytes.error().What());
        continue;
      }
      co_await conn.async_send_to(asio::buffer(*bytes), from, asio::as_tuple(asio::use_awaitable));
    }
    co_return from;
  }
}

// The several-sockets wait: the first socket to hear the peer wins while
// the caller still waits; every other socket is closed by its own task.
struct Race {
  explicit Race(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::optional<HoleResult> winner;
  bool caller_waiting = true;
  // Serves as the overall timeout and, through cancel, as the signal that there is a winner.
  asio::steady_timer wake;
};

asio::awaitable<void> WaitOne(Attempt a, std::shared_ptr<UdpSocket> conn, Duration timeout, bool sender,
                              std::shared_ptr<Race> race) {
  auto r = co_await waitDetectMessage(a, *conn, timeout, sender);
  // Returning inside this branch leaves the winner's socket open for the caller. A task that times
  // out, fails, comes second or hears the peer after MakeHole stopped waiting falls through and
  // closes its socket.
  if (r && race->caller_waiting && !race->winner) {
    race->winner = HoleResult{conn, *r};
    race->wake.cancel();
    co_return;
  }
  boost::system::error_code ignored;
  conn->close(ignored);
}

}  // namespace

std::string NewTransactionID() {
  auto id = util::util::RandIDWithLen(16);
  return std::to_string(std::time(nullptr)) + (id ? *id : std::string(16, '0'));
}

// Entries that do not split into host and port are dropped silently. h:1, h:2, k:1 gives h, k, so
// a host listed with several adjacent ports is probed once.
std::vector<std::string> parseIPs(const std::vector<std::string>& addrs) {
  std::vector<std::string> hosts;
  for (const auto& a : addrs) {
    auto split = util::http::SplitHostPort(a);
    if (split) hosts.push_back(split->first);
  }
  return DedupeConsecutive(std::move(hosts));
}

// Bounds what the server may ask for. A TTL of zero or less passes, as sendSidMessage then leaves
// the TTL alone; one listening socket is held back because listenConn takes a place among the
// sockets.
msg::NatHoleDetectBehavior CapDetectBehavior(msg::NatHoleDetectBehavior b) {
  if (b.TTL > kMaxTTL) b.TTL = kMaxTTL;
  b.SendRandomPorts = std::clamp(b.SendRandomPorts, 0, kMaxRandomPorts);
  b.ListenRandomPorts = std::clamp(b.ListenRandomPorts, 0, kMaxListenSockets - 1);
  return b;
}

errors::Result<std::vector<std::uint8_t>> EncodeMessage(const msg::Message& m, std::string_view key) {
  auto frame = msg::Pack(m);
  if (!frame) return std::unexpected(frame.error());
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size());
  return transport::EncodePacket(bytes, key);
}

// Undoes EncodeMessage: a type byte, eight length bytes with the highest first, then the body. Six
// zero bytes followed by 1 and 2 mean 1 * 256 + 2 = 258 body bytes; anything after the body is
// ignored.
errors::Result<void> DecodeMessageInto(std::span<const std::uint8_t> data, std::string_view key, msg::NatHoleSid& out) {
  auto plain = transport::DecodePacket(data, key);
  if (!plain) return std::unexpected(plain.error());
  const auto& p = *plain;
  if (p.empty()) return Fail(errors::Eof());
  msg::RawFrame f;
  f.type = static_cast<char>(p[0]);
  // Must come before the length is read and before p.size() - 9 below, which would wrap round for
  // a shorter packet.
  if (p.size() < 9) return Fail(errors::UnexpectedEof());
  std::uint64_t raw = 0;
  for (std::size_t i = 1; i < 9; ++i) raw = raw << 8 | p[i];
  auto length = static_cast<std::int64_t>(raw);
  if (length > msg::kMaxMsgLength) return Fail(std::string(msg::kErrMaxMsgLength));
  // A set top bit gives a negative number, which passes the check above. It is reported here as a
  // length error; after the unsigned cast below it would look like a packet cut short.
  if (length < 0) return Fail(std::string(msg::kErrMsgLength));
  if (p.size() - 9 < static_cast<std::uint64_t>(length)) return Fail(errors::UnexpectedEof());
  f.body.assign(p.begin() + 9, p.begin() + 9 + length);
  // Only the type byte's registration counts; the body fills `out`.
  if (auto known = msg::DecodeFrame(msg::RawFrame{f.type, "{}"}); !known) return std::unexpected(known.error());
  return util::jsonx::Unmarshal(f.body, out);
}

asio::awaitable<errors::Result<void>> PreCheck(const util::xlog::Context&, msg::MessageTransporter& transporter,
                                               std::string proxyName, Duration timeout) {
  msg::NatHoleVisitor v;
  v.TransactionID = NewTransactionID();
  v.ProxyName = std::move(proxyName);
  v.PreCheck = true;
  // Copied before v is moved into req; the reply is awaited under this id.
  std::string lane = v.TransactionID;
  msg::Message req = std::move(v);
  std::string reply_type(msg::TypeNameNatHoleResp);
  auto reply = co_await transporter.Do(timeout, std::move(req), lane, reply_type);
  if (!reply) co_return Fail("get natHoleRespMsg error: " + reply.error().What());
  auto* resp = std::get_if<msg::NatHoleResp>(&*reply);
  if (!resp) co_return Fail("get natHoleRespMsg error: invalid message type");
  if (!resp->Error.empty()) co_return Fail(resp->Error);
  co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<msg::NatHoleResp>> ExchangeInfo(const util::xlog::Context&,
                                                               msg::MessageTransporter& transporter,
                                                               std::string laneKey, msg::Message m, Duration timeout) {
  std::string reply_type(msg::TypeNameNatHoleResp);
  auto reply = co_await transporter.Do(timeout, std::move(m), laneKey, reply_type);
  if (!reply) co_return Fail("get natHoleRespMsg error: " + reply.error().What());
  auto* resp = std::get_if<msg::NatHoleResp>(&*reply);
  if (!resp) co_return Fail("get natHoleRespMsg error: invalid message type");
  if (!resp->Error.empty()) co_return Fail("natHoleRespMsg get error info: " + resp->Error);
  // Without candidates MakeHole would have no public address to probe, so the exchange counts as
  // failed.
  if (resp->CandidateAddrs.empty()) co_return Fail("natHoleRespMsg get empty candidate addresses");
  co_return std::move(*resp);
}

// Sockets may change hands here. With one socket, a failed wait leaves listenConn open; with
// several, those that do not win are closed by their tasks, listenConn included, so the caller has
// to go on with the socket in the result.
asio::awaitable<errors::Result<HoleResult>> MakeHole(util::xlog::Context ctx, std::shared_ptr<UdpSocket> listenConn,
                                                     msg::NatHoleResp resp, std::string key) {
  auto ex = listenConn->get_executor();
  Attempt a;
  a.log = util::xlog::FromContextSafe(ctx);
  a.transactionID = NewTransactionID();
  a.sid = resp.Sid;
  a.key = std::move(key);
  auto b = CapDetectBehavior(resp.DetectBehavior);
  a.ttl = b.TTL;
  const bool sender = b.Role == DetectRoleSender;

  std::vector<std::string> targets;
  std::vector<std::shared_ptr<UdpSocket>> conns{listenConn};
  if (sender) {
    if (b.SendDelayMs > 0) co_await Pause(ex, std::chrono::milliseconds(b.SendDelayMs));
    targets = resp.AssistedAddrs;
    targets.insert(targets.end(), resp.CandidateAddrs.begin(), resp.CandidateAddrs.end());
  } else {
    // When port ranges are given, the plain targets stay empty, so the range probes get the full
    // budget.
    if (b.CandidatePorts.empty()) targets = resp.CandidateAddrs;
    for (int i = 0; i < b.ListenRandomPorts; ++i) {
      auto s = std::make_shared<UdpSocket>(ex);
      boost::system::error_code ec;
      s->open(udp::v4(), ec);
      if (!ec) s->bind(udp::endpoint(udp::v4(), 0), ec);
      if (ec) {
        a.log->Warnf("listen random udp addr error: {}", ec.message());
        continue;
      }
      conns.push_back(std::move(s));
    }
  }
  targets = DedupeConsecutive(std::move(targets));
  // Cut after removing repeats, so that those take no places; a sender's assisted addresses stand
  // first, so candidates are dropped before them.
  if (targets.size() > static_cast<std::size_t>(kMaxProbeTargets)) targets.resize(kMaxProbeTargets);

  for (const auto& target : targets) {
    for (auto& conn : conns) {
      auto sent = co_await sendSidMessage(a, *conn, target);
      if (!sent) a.log->Tracef("send sid message from {} to {} error: {}", LocalText(*conn), target, sent.error().What());
    }
  }
  if (!b.CandidatePorts.empty()) {
    int budget = kMaxProbeTargets - static_cast<int>(targets.size());
    for (auto& conn : conns) co_await sendSidMessageToRangePorts(a, *conn, resp.CandidateAddrs, b.CandidatePorts, budget);
  }

  // Ends the random-port tasks however this attempt returns.
  auto done = std::make_shared<bool>(false);
  struct StopOnExit {
    std::shared_ptr<bool> done;
    ~StopOnExit() { *done = true; }
  } stop_on_exit{done};
  if (b.SendRandomPorts > 0) {
    for (auto& conn : conns) {
      asio::co_spawn(ex, sendSidMessageToRandomPorts(a, conn, resp.CandidateAddrs, b.SendRandomPorts, done),
                     tv::async::LogFailure("nathole: random port sender"));
    }
  }

  Duration timeout = b.ReadTimeoutMs > 0 ? Duration(std::chrono::milliseconds(b.ReadTimeoutMs)) : kDefaultReadTimeout;
  if (conns.size() == 1) {
    auto raddr = co_await waitDetectMessage(a, *listenConn, timeout, sender);
    if (!raddr) co_return Fail("wait detect message error: " + raddr.error().What());
    co_return HoleResult{listenConn, *raddr};
  }

  auto race = std::make_shared<Race>(ex);
  race->wake.expires_after(timeout);
  for (auto& conn : conns) asio::co_spawn(ex, WaitOne(a, conn, timeout, sender, race),
                                                 tv::async::LogFailure("nathole: detect wait"));
  auto [ec] = co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // From here on a task that hears the peer closes its socket, as nobody would take it over.
  race->caller_waiting = false;
  // Looked at before ec, because a winner wakes the wait by cancelling it, which sets ec as well.
  if (race->winner) co_return std::move(*race->winner);
  if (ec) co_return Fail("wait detect message canceled");
  co_return Fail("wait detect message timeout");
}

}  // namespace tadmin::common::zel::pkg::nathole
