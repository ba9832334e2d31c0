/*
 * Resolves host names for TCP dials and UDP addresses, either through the system's resolver or by
 * asking one configured DNS server directly. LookupIP is the centre: it returns address literals
 * as they are, picks the route by the configured server, and lists IPv4 addresses before IPv6 on
 * both routes. The direct route builds and parses the DNS messages here, with a retry over UDP and
 * a switch to TCP for long answers. The server setting is the state shared by all lookups, and
 * each lookup works on its own copy.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/net/dns.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tadmin::common::zel::pkg::util::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using errors::Fail;

namespace {

// Guards g_server. It is held only to copy or replace the string, never across a co_await.
std::mutex g_mu;
std::string g_server;  // host:port, or empty

constexpr auto kQueryTimeout = std::chrono::seconds(5);
constexpr int kAttempts = 2;

// A 12-byte header, then the name as labels with their lengths in front, ended by a zero byte,
// then type and class. "a.bc" becomes 1 'a' 2 'b' 'c' 0. A trailing dot adds nothing, since the
// loop ends when start reaches the size.
std::vector<unsigned char> BuildQuery(std::uint16_t id, std::string_view name, int qtype) {
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00,
                                  0, 1, 0, 0, 0, 0, 0, 0};  // recursion desired, one question
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<unsigned char>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  // Both numbers go high byte first; class 1 is the Internet class.
  q.insert(q.end(), {static_cast<unsigned char>(qtype >> 8), static_cast<unsigned char>(qtype), 0, 1});
  return q;
}

struct Answer {
  bool truncated = false;
  int rcode = 0;
  std::vector<asio::ip::address> addrs;
};

// An empty result means the bytes are no usable reply to this query: malformed, or with another
// id. A proper reply without addresses is an Answer whose addrs is empty, and callers rely on that
// difference.
std::optional<Answer> ParseAnswer(const unsigned char* msg, std::size_t len, std::uint16_t id, int qtype) {
  ns_msg handle;
  if (ns_initparse(msg, int(len), &handle) != 0) return std::nullopt;
  if (ns_msg_id(handle) != id) return std::nullopt;
  Answer a;
  a.truncated = ns_msg_getflag(handle, ns_f_tc) != 0;
  a.rcode = ns_msg_getflag(handle, ns_f_rcode);
  for (int i = 0; i < ns_msg_count(handle, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return std::nullopt;
    // Skips records such as the CNAMEs of an alias, which share the answer section with the
    // addresses they lead to.
    if (ns_rr_type(rr) != qtype || ns_rr_class(rr) != ns_c_in) continue;
    // The length is checked before the copy, which reads a fixed 4 bytes here and 16 for IPv6.
    if (qtype == ns_t_a && ns_rr_rdlen(rr) == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(ns_rr_rdata(rr), 4, b.begin());
      a.addrs.emplace_back(asio::ip::address_v4(b));
    } else if (qtype == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(ns_rr_rdata(rr), 16, b.begin());
      a.addrs.emplace_back(asio::ip::address_v6(b));
    }
  }
  return a;
}

// One question to the server: UDP first, TCP when the answer is truncated.
asio::awaitable<errors::Result<Answer>> Ask(const udp::endpoint& server, std::string_view name, int qtype) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  static thread_local std::mt19937 rng{std::random_device{}()};
  // Stays as it is when the timer wins; a receive error replaces it.
  std::string last = "i/o timeout";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A new id and socket for each attempt, so a late reply to the first is not taken for the
    // second.
    std::uint16_t id = static_cast<std::uint16_t>(rng());
    auto q = BuildQuery(id, name, qtype);
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(server.protocol(), ec);
    // Connecting a UDP socket makes the system deliver only datagrams from this server, and lets a
    // refused port show up as a receive error.
    if (!ec) sock.connect(server, ec);
    if (ec) co_return Fail(ec.message());
    co_await sock.async_send(asio::buffer(q), asio::as_tuple(asio::use_awaitable));
    // 65535 is also the largest length the two-byte TCP prefix can express, so the buffer is used
    // again below without growing.
    std::vector<unsigned char> buf(65535);
    // Set once per attempt, outside the receive loop, so stray datagrams cannot extend the wait.
    // Two attempts of 5 seconds bound the UDP part at about 10.
    asio::steady_timer timer(ex, kQueryTimeout);
    std::optional<Answer> answer;
    while (!answer) {
      // Whichever finishes first cancels the other; index 1 means the timer did.
      auto r = co_await (sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;
      auto [rec, n] = std::get<0>(r);
      if (rec) {
        last = rec.message();
        break;
      }
      answer = ParseAnswer(buf.data(), n, id, qtype);  // strays are skipped
    }
    if (!answer) continue;
    // An answer without addresses is a success at this level; LookupIP decides what it means.
    if (!answer->truncated) co_return *answer;
    // Again over TCP, with the two-byte length in front.
    tcp::socket t(ex);
    auto [cec] = co_await t.async_connect(tcp::endpoint(server.address(), server.port()),
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Fail(cec.message());
    // The query for example.com has 29 bytes, 12 of header, 13 of name and 4 of type and class, so
    // the prefix is 0 and 29.
    std::vector<unsigned char> framed(2 + q.size());
    framed[0] = static_cast<unsigned char>(q.size() >> 8);
    framed[1] = static_cast<unsigned char>(q.size());
    std::copy(q.begin(), q.end(), framed.begin() + 2);
    auto [wec, wn] = co_await asio::async_write(t, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    unsigned char lenb[2];
    auto [rec1, rn1] = co_await asio::async_read(t, asio::buffer(lenb), asio::as_tuple(asio::use_awaitable));
    // A write error is reported ahead of the read error that may follow from it.
    if (wec || rec1) co_return Fail((wec ? wec : rec1).message());
    // High byte first: 2 and 16 give 528.
    std::size_t len = (std::size_t(lenb[0]) << 8) | lenb[1];
    auto [rec2, rn2] = co_await asio::async_read(t, asio::buffer(buf.data(), len), asio::as_tuple(asio::use_awaitable));
    if (rec2) co_return Fail(rec2.message());
    auto full = ParseAnswer(buf.data(), len, id, qtype);
    if (!full) co_return Fail("cannot unmarshal DNS message");
    co_return *full;
  }
  co_return Fail(last);
}

std::string WithDefaultPort(std::string_view addr) {
  // Already host:port (an IPv6 literal only in brackets)?
  if (!addr.empty() && addr.front() == '[' && addr.find("]:") != std::string_view::npos) return std::string(addr);
  // A single colon means the port is already there; several without brackets can only be a bare
  // IPv6 literal, which gets brackets along with the port.
  if (std::count(addr.begin(), addr.end(), ':') == 1) return std::string(addr);
  if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]:53";
  return std::string(addr) + ":53";
}

std::optional<udp::endpoint> ParseServer(const std::string& hostport) {
  // The last colon, because an IPv6 host contains colons of its own.
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = hostport.substr(0, colon);
  // make_address does not accept the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  int port = 0;
  try {
    port = std::stoi(hostport.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  // Checked while still an int, as the cast below would wrap 65536 to 0.
  if (port <= 0 || port > 65535) return std::nullopt;
  return udp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

// Only adds a missing port; whether the host is an IP address shows at the next lookup, which
// fails if it is not. An empty address goes back to the system's resolver.
void SetDefaultDNSAddress(std::string_view addr) {
  std::lock_guard lock(g_mu);
  g_server = addr.empty() ? std::string() : WithDefaultPort(addr);
}

std::string DefaultDNSAddress() {
  std::lock_guard lock(g_mu);
  return g_server;
}

asio::awaitable<errors::Result<std::vector<asio::ip::address>>> LookupIP(std::string host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  std::string server = DefaultDNSAddress();
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::address> out;
  if (server.empty()) {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail("lookup " + host + ": " + rec.message());
    for (const auto& r : results) out.push_back(r.endpoint().address());
    // IPv4 moves to the front and each family keeps the resolver's order, so a caller trying
    // addresses in turn reaches IPv4 first.
    std::stable_partition(out.begin(), out.end(), [](const auto& a) { return a.is_v4(); });
    co_return out;
  }
  auto ep = ParseServer(server);
  if (!ep) co_return Fail("lookup " + host + " on " + server + ": server is not an IP address and port");
  std::string last;
  // The two questions run one after the other, IPv4 first. A failure of one does not discard the
  // addresses of the other.
  for (int qtype : {int(ns_t_a), int(ns_t_aaaa)}) {
    auto a = co_await Ask(*ep, host, qtype);
    if (!a) {
      last = a.error().What();
      continue;
    }
    out.insert(out.end(), a->addrs.begin(), a->addrs.end());
  }
  if (out.empty()) {
    // Reached only when neither question gave an address. If one of them failed, its error is
    // shown; "no such host" means both were answered, with nothing in them.
    co_return Fail("lookup " + host + " on " + server + ": " + (last.empty() ? "no such host" : last));
  }
  co_return out;
}

asio::awaitable<errors::Result<asio::ip::udp::endpoint>> ResolveUDPAddr(std::string addr, bool v4only) {
  auto hp = util::udp::SplitHostPort(addr);
  if (!hp) co_return Fail(hp.error());
  auto port = util::udp::ParsePort(addr, hp->second);
  if (!port) co_return Fail(port.error());
  auto ips = co_await LookupIP(hp->first);
  if (!ips) co_return Fail(ips.error());
  for (const auto& ip : *ips) {
    // Takes the first address that fits, so IPv4 wins when a name has both kinds, even without
    // v4only.
    if (!v4only || ip.is_v4()) co_return asio::ip::udp::endpoint(ip, *port);
  }
  co_return Fail("lookup " + hp->first + ": no suitable address found");
}

asio::awaitable<errors::Result<std::vector<tcp::endpoint>>> ResolveTCP(std::string host, std::uint16_t port) {
  auto ips = co_await LookupIP(std::move(host));
  if (!ips) co_return Fail(ips.error());
  std::vector<tcp::endpoint> out;
  for (const auto& ip : *ips) out.emplace_back(ip, port);
  co_return out;
}

}  // namespace tadmin::common::zel::pkg::util::net
