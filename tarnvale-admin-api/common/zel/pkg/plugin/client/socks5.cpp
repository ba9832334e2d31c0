// SOCKS5 (RFC 1928) with user-name and password authentication (RFC 1929):
// CONNECT to IPv4, IPv6 and name destinations; BIND and UDP ASSOCIATE are
// answered "command not supported".
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dial.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/constant_time.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace v1 = config::v1;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypName = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

// The reply codes this plugin sends; ReplyFor picks among the failures of a dial.
enum Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

// The callers pass fixed sizes or a length read from one byte, so a client can make this allocate
// 255 bytes at most.
asio::awaitable<errors::Result<std::vector<std::uint8_t>>> ReadN(AsyncStream& s, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto r = co_await util::stream::ReadFull(s, std::as_writable_bytes(std::span(buf)));
  if (!r) co_return errors::Fail(r.error());
  co_return buf;
}

// Not a coroutine: the returned awaitable refers to the bytes of b, so b must live until the write
// has finished. The callers keep it in a local variable across the co_await.
asio::awaitable<errors::Result<void>> WriteBytes(AsyncStream& s, const std::vector<std::uint8_t>& b) {
  return s.Write(std::as_bytes(std::span(b)));
}

// A reply with the bound address, or 0.0.0.0:0 when there is none.
std::vector<std::uint8_t> ReplyBytes(Reply rep, const asio::ip::tcp::endpoint* bound = nullptr) {
  std::vector<std::uint8_t> out{kVersion, rep, 0};
  if (bound && bound->address().is_v6()) {
    out.push_back(kAtypIPv6);
    auto b = bound->address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAtypIPv4);
    // Zeroed, so that without an endpoint the address comes out as 0.0.0.0.
    std::array<unsigned char, 4> b{};
    if (bound) b = bound->address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  std::uint16_t port = bound ? bound->port() : 0;
  // High byte first: port 8080 is 0x1F90 and goes out as 31, 144.
  out.push_back(port >> 8);
  out.push_back(port & 0xFF);
  return out;
}

Reply ReplyFor(const boost::system::error_code& ec) {
  // Request passes in the code DialTCP filled; it is still clear when the dial failed before any
  // connect was tried.
  if (!ec) return kHostUnreachable;  // the name did not resolve
  if (ec == asio::error::connection_refused) return kConnectionRefused;
  if (ec == asio::error::network_unreachable) return kNetworkUnreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::timed_out) return kHostUnreachable;
  return kGeneralFailure;
}

class Socks5Plugin final : public Plugin {
 public:
  Socks5Plugin(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  errors::Result<void> Close() override { return {}; }
  std::string Name() const override { return std::string(v1::kPluginSocks5); }

  asio::awaitable<void> Handle(xlog::Context, std::shared_ptr<AsyncStream> conn, std::shared_ptr<net::Conn> real_conn,
                               ExtraInfo) override {
    auto self = shared_from_this();
    auto stream = std::shared_ptr<AsyncStream>(net::WrapReadWriteCloserToConn(conn, real_conn.get()));
    // Serve returns early on many failures without closing; the Close after it covers them all.
    co_await Serve(stream);
    stream->Close();
  }

 private:
  // One of the two is enough: with a user name and no password set, the client must still
  // authenticate, with an empty password.
  bool AuthRequired() const { return !user_.empty() || !password_.empty(); }

  asio::awaitable<void> Serve(std::shared_ptr<AsyncStream> s) {
    auto head = co_await ReadN(*s, 2);
    if (!head || (*head)[0] != kVersion) co_return;
    // The second byte is the number of methods, and as many bytes follow.
    auto methods = co_await ReadN(*s, (*head)[1]);
    if (!methods) co_return;
    // One method is acceptable, depending on the configuration. If a password is set and the
    // client offers only 0x00, it gets 0xFF and the connection ends; there is no fallback to no
    // authentication.
    std::uint8_t want = AuthRequired() ? kMethodUserPass : kMethodNone;
    bool offered = std::find(methods->begin(), methods->end(), want) != methods->end();
    auto chosen = std::vector<std::uint8_t>{kVersion, offered ? want : kMethodNoAcceptable};
    auto w = co_await WriteBytes(*s, chosen);
    if (!w || !offered) co_return;
    if (AuthRequired()) {
      bool authed = co_await Authenticate(*s);
      if (!authed) co_return;
    }
    co_await Request(s);
  }

  // Sub-negotiation: VER ULEN UNAME PLEN PASSWD.
  asio::awaitable<bool> Authenticate(AsyncStream& s) {
    auto ver_ulen = co_await ReadN(s, 2);
    // The sub-negotiation has a version of its own, 1, not the 5 of the surrounding protocol.
    if (!ver_ulen || (*ver_ulen)[0] != 1) co_return false;
    auto uname = co_await ReadN(s, (*ver_ulen)[1]);
    if (!uname) co_return false;
    auto plen = co_await ReadN(s, 1);
    if (!plen) co_return false;
    auto passwd = co_await ReadN(s, (*plen)[0]);
    if (!passwd) co_return false;
    std::string u(uname->begin(), uname->end());
    std::string p(passwd->begin(), passwd->end());
    // Both comparisons run before the results are combined, so a wrong name does not skip the
    // password check and answer sooner.
    bool user_ok = util::util::ConstantTimeEqString(u, user_);
    bool pass_ok = util::util::ConstantTimeEqString(p, password_);
    bool ok = user_ok && pass_ok;
    // 0 accepts, other values refuse. The status is sent in both cases, and Handle closes the
    // stream after a refusal.
    auto status = std::vector<std::uint8_t>{1, static_cast<std::uint8_t>(ok ? 0 : 1)};
    auto w = co_await WriteBytes(s, status);
    co_return w && ok;
  }

  asio::awaitable<void> Request(std::shared_ptr<AsyncStream> s) {
    auto req = co_await ReadN(*s, 4);
    if (!req || (*req)[0] != kVersion) co_return;
    std::uint8_t cmd = (*req)[1];
    std::uint8_t atyp = (*req)[3];
    std::string host;
    // Binary addresses are turned into text because DialTCP takes a host string; names are handed
    // to it as they came.
    if (atyp == kAtypIPv4 || atyp == kAtypIPv6) {
      auto raw = co_await ReadN(*s, atyp == kAtypIPv4 ? 4 : 16);
      if (!raw) co_return;
      if (atyp == kAtypIPv4) {
        std::array<unsigned char, 4> b;
        std::copy(raw->begin(), raw->end(), b.begin());
        host = asio::ip::address_v4(b).to_string();
      } else {
        std::array<unsigned char, 16> b;
        std::copy(raw->begin(), raw->end(), b.begin());
        host = asio::ip::address_v6(b).to_string();
      }
    } else if (atyp == kAtypName) {
      auto len = co_await ReadN(*s, 1);
      if (!len) co_return;
      auto name = co_await ReadN(*s, (*len)[0]);
      if (!name) co_return;
      host.assign(name->begin(), name->end());
    } else {
      // The length of an unknown address type is unknown too, so the rest of the request cannot be
      // read and the answer goes out at once.
      auto rep = ReplyBytes(kAddressNotSupported);
      co_await WriteBytes(*s, rep);
      co_return;
    }
    auto port_bytes = co_await ReadN(*s, 2);
    if (!port_bytes) co_return;
    // The bytes 0x01 and 0xBB give 256 + 187 = 443.
    std::uint16_t port = static_cast<std::uint16_t>(((*port_bytes)[0] << 8) | (*port_bytes)[1]);
    // Checked after the address and port, so the whole request has been read before it is refused.
    if (cmd != kCmdConnect) {
      auto rep = ReplyBytes(kCommandNotSupported);
      co_await WriteBytes(*s, rep);
      co_return;
    }
    // Starts out clear and stays so when no connect was tried; ReplyFor reads that as a name that
    // did not resolve.
    boost::system::error_code connect_error;
    auto target = co_await util::net::DialTCP(host, port, &connect_error);
    if (!target) {
      auto rep = ReplyBytes(ReplyFor(connect_error));
      co_await WriteBytes(*s, rep);
      co_return;
    }
    boost::system::error_code ec;
    // The reply carries the local end of the outgoing connection. If it cannot be read, the reply
    // still reports success, with zeros for address and port.
    auto bound = (*target)->Socket().local_endpoint(ec);
    auto rep = ReplyBytes(kSucceeded, ec ? nullptr : &bound);
    auto w = co_await WriteBytes(*s, rep);
    // The target has not been given to Join yet, so it must be closed here.
    if (!w) {
      (*target)->Close();
      co_return;
    }
    co_await util::stream::Join(s, *target);
  }

  std::string user_;
  std::string password_;
};

}  // namespace

// Leaving both options empty turns authentication off.
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor, const v1::Socks5PluginOptions& o) {
  return std::make_shared<Socks5Plugin>(o.Username, o.Password);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
