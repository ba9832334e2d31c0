/*
 * Demux reads the shared UDP socket and hands datagrams to Sort, which looks the sender up in two
 * maps: peers, which holds the address's current peer, and candidates, which holds a new handshake
 * running beside an established one. A hello that finds no taker goes to Admit, which checks
 * cookie, session and limits, then spawns a DtlsPeer on a strand of its own. Peers call back as
 * they progress: EndHandshake frees their slot, Promote makes them the address's peer, Remove and
 * ChannelEnded take them out. Those calls come from other threads, so mu guards the maps and
 * counters, while the cookie gate is used on the listener's strand alone.
 */
#include "tarnvale-vpn-server/internal/core/dtls/dtls_server.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/async/keep.h"
#include "lib/http/listen_address.h"
#include "lib/plog/plog.h"
#include "lib/text/hex.h"
#include "lib/tls/error_text.h"
#include "lib/tls/self_signed.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_peer.h"
#include "tarnvale-vpn-server/internal/core/dtls/icmp_unreachable.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

// The listener: one UDP socket, datagrams sorted by peer address onto their
// peers (dtls_peer.cpp), and the port-unreachable answers for addresses
// whose channel ended.
namespace tvpn::internal::core {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// How long an ended channel's address is remembered, counted from the end of the channel.
constexpr auto kGoneFor = std::chrono::seconds(60);
constexpr auto kTellEvery = std::chrono::seconds(1);  // per address
// Bounds the memory spent on ended channels; with this many unexpired entries a further address is
// not recorded.
constexpr std::size_t kGoneLimit = 4096;

constexpr std::string_view kFailed = "DTLS handshake failed";

// Lines about one source: one a minute, the rest counted.
constexpr auto kLinesEvery = std::chrono::seconds(60);
constexpr std::size_t kLineSources = 4096;

// A new RSA key and self-signed certificate at every start; nothing is stored.
std::expected<void, std::string> UseSelfSigned(SSL_CTX* ctx) {
  // The validity starts an hour early, so a client whose clock runs somewhat behind does not see a
  // certificate from the future.
  const std::time_t now = std::time(nullptr);
  auto pair = tv::tls::MakeSelfSigned({.key = tv::tls::KeyType::kRsa2048,
                                       .common_name = "self-signed cert",
                                       .not_before = now - 3600,
                                       .not_after = now + 10L * 365 * 86400,
                                       .serial_bits = 63});
  // A failed key generation gets its own message; the other failures share the one below.
  if (!pair && pair.error() == tv::tls::SelfSignedStep::kKey)
    return std::unexpected("DTLS key: " + tv::tls::FirstErrorText(kFailed));
  // The test of pair comes first, so its members are read only when it holds a value. The context
  // takes its own references to both objects, so pair may go at return.
  if (!pair || SSL_CTX_use_certificate(ctx, pair->cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1)
    return std::unexpected("DTLS certificate: " + tv::tls::FirstErrorText(kFailed));
  return {};
}

// ":port" (every address) or an IP literal and a port.
std::expected<udp::endpoint, std::string> Endpoint(std::string_view address) {
  auto parsed = tv::http::ParseListenAddress(address);
  if (!parsed && parsed.error() == tv::http::ListenAddressError::kNoPort)
    return std::unexpected("DTLS address without a port: " + std::string(address));
  if (!parsed || !parsed->port) return std::unexpected("DTLS address with a bad port: " + std::string(address));
  // No host means the IPv6 wildcard; ListenDtls also opens it to IPv4, or falls back to IPv4 where
  // IPv6 is missing.
  if (parsed->host.empty()) return udp::endpoint(udp::v6(), *parsed->port);
  boost::system::error_code ec;
  // Parses literals and resolves no names, so a host name ends in the error below.
  auto ip = asio::ip::make_address(parsed->host, ec);
  if (ec) return std::unexpected("DTLS address " + std::string(address) + ": " + ec.message());
  return udp::endpoint(ip, *parsed->port);
}

// Unconnected lookups of the shared port always pick the group's first
// socket, the listener; a connected socket wins for its own peer.
bool SharePort(int fd) {
  // Linux lets sockets share a port only if they set this before bind, so ListenDtls calls this
  // function first and ConnectedSocket repeats the option for its sockets.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return false;
  // A one-instruction filter that returns 0, the index of the group's first socket. The listener
  // has that index because it binds before any peer's socket exists.
  sock_filter first[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog prog{1, first};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

}  // namespace

DtlsServer::Impl::Impl(asio::io_context& i)
    : io(i), strand(asio::make_strand(i)), sock(strand), lines(kLinesEvery, kLineSources), sweep(strand) {}

// Gives a peer a socket on the listener's own address and port, connected to that peer, so that
// the kernel delivers its datagrams there. The caller owns the descriptor. On -1 the peer carries
// on through the listener's socket.
int DtlsServer::Impl::ConnectedSocket(const udp::endpoint& peer) const {
  if (!shared_port) return -1;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0;
  // Both options have to precede bind, and the chain stops at the first failure. Between bind and
  // connect the socket is already in the port's group, but the filter keeps sending unconnected
  // lookups to the listener, so it does not draw other clients' datagrams.
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                  (family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
                  ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) == 0 &&
                  ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Remembers the address so that Stray can answer a client that keeps sending into the ended
// channel. Without an ICMP socket there is nothing to answer with, so nothing is stored.
void DtlsServer::Impl::ChannelEnded(const udp::endpoint& peer, const std::string& dtls_sid) {
  if (raw4 < 0 && raw6 < 0) return;
  auto to = LocalTowards(peer, local.port());
  if (!to) return;
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  // Expired entries are purged here only when the table is full; otherwise Stray drops them as it
  // meets them. With 4096 entries of which 10 have expired, 4086 remain and the new one fits.
  if (gone.size() >= kGoneLimit) std::erase_if(gone, [now](const auto& g) { return g.second.until <= now; });
  if (gone.size() >= kGoneLimit) return;
  gone[peer] = Gone{dtls_sid, *to, now + kGoneFor};
}

// Answers a datagram that belongs to no peer, if a channel from its address ended recently. The
// lock is taken twice so that the session registry is asked without holding mu.
void DtlsServer::Impl::Stray(const udp::endpoint& from) {
  std::string sid;
  udp::endpoint to;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    auto it = gone.find(from);
    if (it == gone.end()) return;
    if (it->second.until <= now) {
      gone.erase(it);
      return;
    }
    // With the last answer at 10.0 s, a datagram at 10.4 s is ignored and one at 11.0 s passes.
    if (now - it->second.told < kTellEvery) return;
    sid = it->second.dtls_sid;
    to = it->second.local;
  }
  // Only once the session's new tunnel can take a resumed handshake.
  if (session::Dtls2MasterSecret(sid).empty()) return;
  {
    // The entry is looked up again because it may have changed while the lock was free. The time
    // is noted only now, so a datagram that came before the new secret existed does not use up the
    // second's answer.
    std::lock_guard lock(mu);
    if (auto it = gone.find(from); it != gone.end()) it->second.told = now;
  }
  SendPortUnreachable(raw4, raw6, from, to);
}

// The pointer is compared as well as the address: a peer that was replaced ends after its
// successor took the entry, and must not remove it.
void DtlsServer::Impl::Remove(const udp::endpoint& ep, const DtlsPeer* p) {
  std::lock_guard lock(mu);
  auto it = peers.find(ep);
  if (it != peers.end() && it->second.get() == p) {
    peers.erase(it);
  } else if (auto c = candidates.find(ep); c != candidates.end() && c->second.get() == p) {
    candidates.erase(c);
    // The handshake beside the established peer is over, so that peer stops copying its traffic to
    // the listener.
    if (it != peers.end()) it->second->beside_.store(false);
  }
}

// Passes on traffic that peer p read from its own socket while a handshake ran beside it. If the
// candidate was promoted in the meantime, the copy goes to the address's new peer; p itself is
// skipped, since it has queued the datagram already.
void DtlsServer::Impl::Beside(const udp::endpoint& ep, const DtlsPeer* p, std::span<const uint8_t> data) {
  std::shared_ptr<DtlsPeer> to;
  {
    std::lock_guard lock(mu);
    if (auto it = candidates.find(ep); it != candidates.end()) {
      to = it->second;
    } else if (auto e = peers.find(ep); e != peers.end() && e->second.get() != p) {
      to = e->second;
    }
  }
  // Posted after mu is released, because Post takes the peer's own lock.
  if (to) to->Post(std::vector<uint8_t>(data.begin(), data.end()));
}

// Both maps change under one lock, so Sort and Beside find the peer in one or the other at any
// moment.
void DtlsServer::Impl::Promote(const udp::endpoint& ep, const std::shared_ptr<DtlsPeer>& p) {
  std::lock_guard lock(mu);
  if (auto it = candidates.find(ep); it != candidates.end() && it->second == p) candidates.erase(it);
  peers[ep] = p;
}

void DtlsServer::Impl::Sort(const std::shared_ptr<Impl>& self, const udp::endpoint& from,
                            std::span<const uint8_t> data) {
  const dtls::Datagram kind = dtls::Classify(data);
  if (kind == dtls::Datagram::Drop) return;
  const bool handshake = kind != dtls::Datagram::Other;
  // Shared pointers, so both peers outlive the lock even if another thread removes them from the
  // maps.
  std::shared_ptr<DtlsPeer> peer, next;
  {
    std::lock_guard lock(mu);
    if (auto it = peers.find(from); it != peers.end()) peer = it->second;
    if (auto it = candidates.find(from); it != candidates.end()) next = it->second;
  }
  // A retransmitted hello or a later flight belongs to the handshake under way; sent on to Admit,
  // it would start another.
  if (handshake && next) {
    next->Post(std::vector<uint8_t>(data.begin(), data.end()));
    return;
  }
  // An established peer keeps its traffic; a handshake from its address
  // starts beside it.
  if (peer && !(handshake && peer->established.load())) {
    // Traffic that may already be the new handshake's, once it completes:
    // each side drops the records it has no keys for.
    if (next) next->Post(std::vector<uint8_t>(data.begin(), data.end()));
    peer->Post(std::vector<uint8_t>(data.begin(), data.end()));
    return;
  }
  // Past this point a peer that is set is an established one and the datagram is a handshake
  // record.
  if (!peer && !handshake) {
    Stray(from);
    return;
  }
  // Nothing but a ClientHello starts anything, and only once it echoed
  // its address's cookie.
  if (kind == dtls::Datagram::Hello) Admit(self, from, data, peer);
}

// Runs on the listener's strand, which lets it use the shared gate unlocked. The handshake state
// it gets from the gate is its own to free until a DtlsPeer takes it over.
void DtlsServer::Impl::Admit(const std::shared_ptr<Impl>& self, const udp::endpoint& from,
                             std::span<const uint8_t> hello, const std::shared_ptr<DtlsPeer>& old) {
  SSL* ssl = gate->Check(hello, from.data(), from.size());
  if (!ssl) return;
  // A verified hello that cannot resume an announced session is dropped
  // unanswered before it costs a handshake.
  const auto id = dtls::HelloSessionId(hello);
  std::string why, sid;
  if (!id || id->empty()) {
    why = "no session id to resume";
  } else {
    sid = tv::text::HexLower(*id);
    unsigned char secret[48];
    // Only tests that a usable secret exists; the handshake looks it up again by itself. From here
    // on an empty why means the hello may proceed.
    if (StoreGet(id->data(), id->size(), secret, why)) why.clear();
    // Wipes the copy whether or not the lookup filled it; a plain memset of a dying buffer could
    // be optimized away.
    OPENSSL_cleanse(secret, sizeof secret);
  }
  const std::string source = SourceOf(from);
  std::shared_ptr<DtlsPeer> peer, replaced;
  if (why.empty()) {
    // Checking the limits and taking the slot happen under one lock, as peers give slots back from
    // their own strands.
    std::lock_guard lock(mu);
    // The session's newer hello wins: its client has moved on from the older.
    if (auto it = handshaking.find(sid); it != handshaking.end()) {
      replaced = it->second.lock();
      handshaking.erase(it);
      // Released before the limits are checked, so a client that starts over can reuse its own
      // slot: at a limit of 8 with 8 running, the count falls to 7 and the new hello is let in.
      if (replaced) ReleaseLocked(*replaced);
    }
    if (handshakes >= opts.max_handshakes) {
      why = "too many handshakes in progress";
    } else if (auto n = per_source.find(source); n != per_source.end() && n->second >= opts.max_source_handshakes) {
      why = "too many handshakes in progress from its address";
    } else {
      peer = std::make_shared<DtlsPeer>(self, from, ssl);
      peer->replaces_ = old;
      peer->sid_ = sid;
      peer->source_ = source;
      peer->slot_ = true;
      ++handshakes;
      ++per_source[source];
      handshaking[sid] = peer;
      // The established peer stays in peers and keeps its channel; the newcomer waits in
      // candidates until Promote, so a handshake that fails costs the client nothing.
      if (old) {
        candidates[from] = peer;
        old->beside_.store(true);
      } else {
        peers[from] = peer;
      }
    }
  }
  // Outside mu, since Retire takes the peer's own lock. It posts the close to where that peer
  // runs.
  if (replaced) replaced->Retire();
  if (!peer) {
    SSL_free(ssl);
    Say(from, "DTLS Accept error " + why + " (from " + PeerText(from) + ", session " + (sid.empty() ? "none" : sid) + ")");
    return;
  }
  // The cleanup given to Contain along with the peer's run. Both calls do nothing if Run has made
  // them already: the slot is released once, and Remove no longer finds the peer.
  auto forget = [self, peer]() -> asio::awaitable<void> {
    self->EndHandshake(peer.get());
    self->Remove(peer->Endpoint(), peer.get());
    co_return;
  };
  // The hello is in the handshake state already.
  asio::co_spawn(peer->Strand(), tv::async::Contain(peer->Run(), "dtls: peer", std::move(forget)),
                 tv::async::LogFailure("dtls: peer"));
}

// The caller holds mu. slot_ makes a second call harmless, as when a replaced peer later reports
// the end of its handshake.
void DtlsServer::Impl::ReleaseLocked(DtlsPeer& p) {
  if (!p.slot_) return;
  p.slot_ = false;
  --handshakes;
  // Sources without a running handshake are erased, which keeps the map no larger than the number
  // of handshakes.
  if (--per_source[p.source_] <= 0) per_source.erase(p.source_);
  // The session's entry may already name a newer peer, which must keep it.
  if (auto it = handshaking.find(p.sid_); it != handshaking.end() && it->second.lock().get() == &p) handshaking.erase(it);
}

void DtlsServer::Impl::EndHandshake(DtlsPeer* p) {
  std::lock_guard lock(mu);
  ReleaseLocked(*p);
}

// Peers call this from their own threads, so the line limiter has a lock of its own; printing
// happens after it is released.
void DtlsServer::Impl::Say(const udp::endpoint& from, const std::string& text) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(lines_mu);
    line = lines.Line(SourceOf(from), text);
  }
  if (line) tv::plog::Println(*line);
}

// Once a minute prints what the limiter held back. The loop ends when the destructor cancels the
// timer, and self keeps the listener alive until then.
asio::awaitable<void> DtlsServer::Impl::Sweep(std::shared_ptr<Impl> self) {
  for (;;) {
    sweep.expires_after(kLinesEvery);
    auto [ec] = co_await sweep.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::vector<std::string> held;
    {
      std::lock_guard lock(lines_mu);
      held = lines.Sweep();
    }
    for (const auto& l : held) tv::plog::Println("DTLS Accept error: " + l);
  }
}

asio::awaitable<void> DtlsServer::Impl::Demux(std::shared_ptr<Impl> self) {
  // Large enough for any UDP payload, so an oversized datagram arrives with its real length and
  // Classify can drop it. The buffer is reused for the next receive, which is why Sort copies what
  // it posts.
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    // Other errors concern a single receive, such as an ICMP error reported on the socket, and
    // must not stop the listener.
    if (ec) continue;
    try {
      Sort(self, from, std::span<const uint8_t>(buf.data(), n));
    } catch (...) {
      // Only this datagram is lost.
      tv::async::LogFailure("dtls: datagram")(std::current_exception());
    }
  }
}

DtlsServer::~DtlsServer() {
  // Stops taking datagrams; the socket itself closes with the last peer, so
  // no peer ever sends on a descriptor number that was reused. The peers
  // let go of the listener as they end, and it of them now.
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->sock.cancel(ec);
    impl->sweep.cancel();
    // Declared outside the locked block so that the peers are let go after mu is released. Peers
    // and listener hold shared pointers to each other, and emptying the maps breaks that cycle.
    std::map<udp::endpoint, std::shared_ptr<DtlsPeer>> peers, candidates;
    {
      std::lock_guard lock(impl->mu);
      peers.swap(impl->peers);
      candidates.swap(impl->candidates);
    }
  });
}

// The port actually bound, which matters after binding to port 0; 0 if it cannot be read.
uint16_t DtlsServer::Port() const {
  boost::system::error_code ec;
  return impl_->sock.local_endpoint(ec).port();
}

// Builds the listener in dependency order and starts its tasks last, so a failure on the way
// returns its reason with nothing running.
std::expected<std::unique_ptr<DtlsServer>, std::string> ListenDtls(asio::io_context& io, std::string_view address,
                                                                   DtlsServerOptions options) {
  auto impl = std::make_shared<DtlsServer::Impl>(io);
  impl->opts = std::move(options);
  impl->ctx.reset(SSL_CTX_new(DTLS_server_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return std::unexpected("DTLS context: " + tv::tls::FirstErrorText(kFailed));
  if (auto ok = UseSelfSigned(ctx); !ok) return std::unexpected(ok.error());
  if (std::string e; !dtls::ConfigureContext(ctx, e)) return std::unexpected(e + ": " + tv::tls::FirstErrorText(kFailed));
  if (!dtls::NewCookieKey(impl->cookie))
    return std::unexpected("DTLS cookie key: " + tv::tls::FirstErrorText(kFailed));
  impl->cookie.clock = impl->opts.clock;
  // Made after the context is fully configured, because an SSL object copies its settings from the
  // context at creation. It keeps a pointer to the cookie key, which lives in the same Impl.
  impl->gate = std::make_unique<dtls::CookieGate>(ctx, &impl->cookie);

  auto ep = Endpoint(address);
  if (!ep) return std::unexpected(ep.error());
  boost::system::error_code ec;
  impl->sock.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6()) impl->sock.set_option(asio::ip::v6_only(false), ec);
  // The fallback is for the wildcard alone; a specific IPv6 address that cannot be opened is an
  // error.
  if (ec && ep->address().is_unspecified()) {  // no IPv6 here: all IPv4 addresses
    boost::system::error_code ignore;
    impl->sock.close(ignore);
    *ep = udp::endpoint(udp::v4(), ep->port());
    ec.clear();
    impl->sock.open(udp::v4(), ec);
  }
  if (!ec) impl->shared_port = SharePort(impl->sock.native_handle());
  if (!ec) impl->sock.bind(*ep, ec);
  if (ec) return std::unexpected("listen DTLS " + std::string(address) + ": " + ec.message());
  impl->gate->Queues().fd = impl->sock.native_handle();
  impl->family = ep->address().is_v6() ? AF_INET6 : AF_INET;
  // Read after bind, so it holds the real port, which ConnectedSocket binds to and ChannelEnded
  // passes on.
  impl->local = impl->sock.local_endpoint(ec);
  // Without the local address no peer socket could be bound, so peers stay on the listener's.
  if (ec) impl->shared_port = false;

  impl->raw4 = OpenIcmpSender(AF_INET);
  impl->raw6 = OpenIcmpSender(AF_INET6);

  // Each task is given its own shared pointer to the listener's state, which therefore survives
  // the DtlsServer object until both have ended.
  asio::co_spawn(impl->strand, impl->Demux(impl), tv::async::LogFailure("dtls: listener"));
  asio::co_spawn(impl->strand, impl->Sweep(impl), tv::async::LogFailure("dtls: listener lines"));
  return std::unique_ptr<DtlsServer>(new DtlsServer(impl));
}

void StartDtlsServer(asio::io_context& io) {
  const std::string& addr = config::Get().ServerDTLSAddr;
  auto server = ListenDtls(io, addr);
  if (!server) {
    tv::plog::Println(server.error());
    // _exit does not flush stdio, so the reason would be lost without this.
    std::fflush(stdout);
    ::_exit(1);
  }
  fmt::print("listen DTLS server {}\n", addr);
  std::fflush(stdout);
  // Serves until the process ends.
  tv::async::KeepForever(std::move(*server));
}

}  // namespace tvpn::internal::core
