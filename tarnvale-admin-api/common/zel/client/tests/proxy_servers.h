/*
 * Accepts loopback connections, runs one proxy handshake on each and then relays bytes both ways.
 * Serve picks the SOCKS5 or the HTTP handshake; one that succeeds leaves a host:port string, from
 * which Serve dials the target and starts two Pumps. The readers take just the bytes they need, so
 * whatever follows a handshake is still on the stream for the next step. Connections share the
 * options and the list of seen events without a lock, so the io_context must run on one thread.
 */
#pragma once
// Small outbound proxies for the connector tests: HTTP CONNECT (with Basic
// or NTLM authentication) and SOCKS5 (with a password), each checking what
// the client sends and then joining it to the target. Every request line
// and credential they saw is kept for the test.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/digest/digest.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ntlm.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"

namespace connector_test {

namespace asio = boost::asio;
namespace errors = tadmin::common::zel::pkg::util::errors;
namespace ntlm = tadmin::common::zel::pkg::transport::ntlm;
using tcp = asio::ip::tcp;
using Tcp = tadmin::common::zel::pkg::util::stream::TcpStream;

// Copies one direction until a read or write fails, then closes both streams so that the opposite
// Pump ends too. There is no half-close: end of input on one side ends the whole tunnel, and bytes
// still to come the other way are dropped.
inline asio::awaitable<void> Pump(std::shared_ptr<Tcp> from, std::shared_ptr<Tcp> to) {
  std::vector<std::byte> buf(16384);
  while (true) {
    auto n = co_await from->ReadSome(buf);
    if (!n) break;
    auto w = co_await to->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  from->Close();
  to->Close();
}

// Reads byte by byte so that nothing past the blank line is taken: those bytes belong to the
// tunnel or to the next request. If the stream ends early, the caller gets the partial head with
// no sign of the error.
inline asio::awaitable<std::string> ReadHead(Tcp& s) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    std::byte b;
    auto r = co_await tadmin::common::zel::pkg::util::stream::ReadFull(s, std::span(&b, 1));
    if (!r) co_return head;
    head.push_back(char(b));
  }
  co_return head;
}

// Matches the name in its exact case; a missing header gives an empty string. The leading line
// break keeps the request line from matching, and together with the colon and space it makes up
// the 4 added to the name's length.
inline std::string HeaderOf(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

inline asio::awaitable<errors::Result<std::string>> ReadN(Tcp& s, std::size_t n) {
  std::string b(n, '\0');
  auto r = co_await tadmin::common::zel::pkg::util::stream::ReadFull(s, std::as_writable_bytes(std::span(b.data(), n)));
  if (!r) co_return std::unexpected(r.error());
  co_return b;
}

inline asio::awaitable<bool> Send(Tcp& s, std::string text) {
  auto r = co_await s.Write(std::as_bytes(std::span(text.data(), text.size())));
  co_return bool(r);
}

enum class ProxyKind { kHttp, kNtlm, kSocks5 };

// With an empty user, kNtlm behaves as an open HTTP proxy. SOCKS5 ignores refuse_status, and the
// domain matters to the NTLM check alone.
struct ProxyOptions {
  ProxyKind kind = ProxyKind::kHttp;
  // Credentials the proxy requires; empty user: none.
  std::string user, password, domain;
  // HTTP: answer every CONNECT with this status instead (e.g. 407).
  int refuse_status = 0;
};

// The NTLM challenge the proxy always sends.
inline const std::array<std::uint8_t, 8> kFixedChallenge = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds a type 2 message with a 48-byte header: signature 8, type 4, target name field 8, flags
// 4, challenge 8, reserved 8, target info field 8. The target info follows at 48, so a new header
// field would move both offsets. Its size, 4 + 6 + 4 = 14, is written as one byte and a zero, so
// it must stay below 256.
inline std::string ChallengeMessage() {
  std::string target_info = std::string("\x02\x00\x06\x00", 4) + ntlm::Utf16le("DOM") + std::string(4, '\0');
  std::string m("NTLMSSP\0", 8);
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(char(v >> (8 * i)));
  };
  put32(2);
  m += std::string("\0\0\0\0", 4) + std::string("\x30\0\0\0", 4);  // empty target name at 48
  put32(0x00808201);                                                  // unicode, NTLM, target info
  m.append(reinterpret_cast<const char*>(kFixedChallenge.data()), 8);
  m.append(8, '\0');
  m.push_back(char(target_info.size()));
  m.push_back(0);
  m.push_back(char(target_info.size()));
  m.push_back(0);
  put32(48);
  return m + target_info;
}

// The handshake coroutines use this object's members, so it must outlive a handshake in progress;
// the Pumps hold nothing but the two streams.
class TestProxy {
 public:
  TestProxy(asio::any_io_executor ex, ProxyOptions opts)
      : ex_(ex), opts_(std::move(opts)), acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex_, Accept(), asio::detached);
  }
  ~TestProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // What the proxy saw, in order: request lines, credentials, checks.
  const std::vector<std::string>& Seen() const { return seen_; }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto s = std::make_shared<Tcp>(std::move(sock));
      asio::co_spawn(ex_, Serve(s), asio::detached);
    }
  }

  // The handshake has already told the client of success when the target is dialled, so an
  // unreachable target shows up as a closed connection and not as an error reply.
  asio::awaitable<void> Serve(std::shared_ptr<Tcp> s) {
    std::string target;
    bool ok = false;
    if (opts_.kind == ProxyKind::kSocks5) {
      ok = co_await Socks5(*s, target);
    } else {
      ok = co_await HttpConnect(*s, target);
    }
    if (!ok) {
      s->Close();
      co_return;
    }
    // The host must be a numeric address, as make_address does no name lookup.
    auto colon = target.rfind(':');
    tcp::socket up(ex_);
    auto [ec] = co_await up.async_connect(
        {asio::ip::make_address(target.substr(0, colon)), std::uint16_t(std::stoi(target.substr(colon + 1)))},
        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s->Close();
      co_return;
    }
    auto u = std::make_shared<Tcp>(std::move(up));
    asio::co_spawn(ex_, Pump(s, u), asio::detached);
    asio::co_spawn(ex_, Pump(u, s), asio::detached);
  }

  asio::awaitable<bool> HttpConnect(Tcp& s, std::string& target) {
    auto head = co_await ReadHead(s);
    auto line = head.substr(0, head.find("\r\n"));
    seen_.push_back(line);
    seen_.push_back("User-Agent: " + HeaderOf(head, "User-Agent"));
    target = line.substr(8, line.find(' ', 8) - 8);
    auto auth = HeaderOf(head, "Proxy-Authorization");
    if (opts_.refuse_status) {
      co_await Send(s, "HTTP/1.1 " + std::to_string(opts_.refuse_status) + " No\r\nContent-Length: 0\r\n\r\n");
      co_return false;
    }
    if (opts_.user.empty()) {
      co_return co_await Send(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    if (opts_.kind == ProxyKind::kHttp) {
      bool good = auth == "Basic " + tv::digest::Base64Encode(opts_.user + ":" + opts_.password);
      seen_.push_back(good ? "basic ok" : "basic wrong: " + auth);
      if (!good) {
        co_await Send(s, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        co_return false;
      }
      co_return co_await Send(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    // NTLM: negotiate, then the challenge with a body, then authenticate on
    // the same connection.
    auto negotiate = tv::digest::Base64Decode(auth.substr(auth.find(' ') + 1));
    // The size is tested before byte 8, the message type, is read; the minimum of 32 also keeps
    // the substr(32) below in range.
    bool type1 = auth.starts_with("Negotiate ") && negotiate && negotiate->size() >= 32 &&
                 negotiate->compare(0, 8, std::string("NTLMSSP\0", 8)) == 0 && (*negotiate)[8] == 1;
    seen_.push_back(type1 ? "negotiate ok" : "negotiate wrong: " + auth);
    if (type1) seen_.push_back("negotiate domain: " + negotiate->substr(32));
    std::string body = "authenticate";
    // The challenge goes out even after a wrong first message; the entry in seen_ is what tells
    // the test. The client has to consume the 12-byte body, or it would take it for the start of
    // the next response.
    co_await Send(s, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                         tv::digest::Base64Encode(ChallengeMessage()) +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    head = co_await ReadHead(s);
    auth = HeaderOf(head, "Proxy-Authorization");
    auto msg = tv::digest::Base64Decode(auth.substr(auth.find(' ') + 1));
    bool good = msg && CheckAuthenticate(*msg);
    seen_.push_back(good ? "authenticate ok" : "authenticate wrong");
    if (!good) {
      co_await Send(s, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      co_return false;
    }
    co_return co_await Send(s, "HTTP/1.1 200 Connection established\r\n\r\n");
  }

  // The NTLMv2 response must be the HMAC of the fixed challenge and the
  // client's blob under the key of the expected user, domain and password.
  bool CheckAuthenticate(const std::string& m) {
    if (m.size() < 64 || m.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || m[8] != 3) return false;
    // A descriptor holds a 2-byte little-endian length, 2 bytes skipped here, and an offset of
    // which the low 16 bits are used: field(20) takes its length from bytes 20 and 21 and its
    // offset from 24 and 25. The casts stop bytes from 0x80 up from being sign-extended.
    auto field = [&](std::size_t at) {
      std::size_t len = std::uint8_t(m[at]) | (std::uint8_t(m[at + 1]) << 8);
      std::size_t off = std::uint8_t(m[at + 4]) | (std::uint8_t(m[at + 5]) << 8);
      return m.substr(off, len);
    };
    std::string nt = field(20), domain = field(28), user = field(36);
    // An NTLMv2 response is a 16-byte proof followed by a blob, here of at least 28 bytes; the
    // 24-byte response of NTLMv1 is shorter than 44 and is rejected.
    if (domain != ntlm::Utf16le(opts_.domain) || user != ntlm::Utf16le(opts_.user) || nt.size() < 16 + 28) return false;
    auto key = ntlm::NTOWFv2(opts_.password, opts_.user, opts_.domain);
    std::string challenge(reinterpret_cast<const char*>(kFixedChallenge.data()), 8);
    std::string blob = nt.substr(16);
    return key && ntlm::HmacMd5(*key, challenge + blob) == nt.substr(0, 16) && blob.starts_with("\x01\x01");
  }

  // A failed read or an unsupported request returns false without a SOCKS reply, and Serve closes
  // the stream; a missing method and a wrong password are answered first.
  asio::awaitable<bool> Socks5(Tcp& s, std::string& target) {
    auto hello = co_await ReadN(s, 2);
    if (!hello || (*hello)[0] != 5) co_return false;
    auto methods = co_await ReadN(s, std::uint8_t((*hello)[1]));
    if (!methods) co_return false;
    bool want_password = !opts_.user.empty();
    // 2 is user name and password, 0 is no authentication. The client must offer the one required
    // here: with no user set, offering just 2 is refused.
    char method = want_password ? 2 : 0;
    if (methods->find(method) == std::string::npos) {
      co_await Send(s, std::string("\x05\xff", 2));
      co_return false;
    }
    co_await Send(s, std::string("\x05") + method);
    if (want_password) {
      auto ver = co_await ReadN(s, 2);
      if (!ver) co_return false;
      auto user = co_await ReadN(s, std::uint8_t((*ver)[1]));
      auto plen = co_await ReadN(s, 1);
      if (!user || !plen) co_return false;
      auto pass = co_await ReadN(s, std::uint8_t((*plen)[0]));
      if (!pass) co_return false;
      bool good = *user == opts_.user && *pass == opts_.password;
      seen_.push_back(good ? "password ok" : "password wrong");
      co_await Send(s, std::string(good ? "\x01\x00" : "\x01\x01", 2));
      if (!good) co_return false;
    }
    auto req = co_await ReadN(s, 4);
    if (!req || (*req)[1] != 1) co_return false;
    std::string host;
    if ((*req)[3] == 1) {
      auto a = co_await ReadN(s, 4);
      if (!a) co_return false;
      host = std::to_string(std::uint8_t((*a)[0])) + "." + std::to_string(std::uint8_t((*a)[1])) + "." +
             std::to_string(std::uint8_t((*a)[2])) + "." + std::to_string(std::uint8_t((*a)[3]));
    } else if ((*req)[3] == 3) {
      auto l = co_await ReadN(s, 1);
      if (!l) co_return false;
      auto name = co_await ReadN(s, std::uint8_t((*l)[0]));
      if (!name) co_return false;
      host = *name;
    } else {
      co_return false;
    }
    auto port = co_await ReadN(s, 2);
    if (!port) co_return false;
    // The port comes high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    int p = (std::uint8_t((*port)[0]) << 8) | std::uint8_t((*port)[1]);
    seen_.push_back("connect " + host + ":" + std::to_string(p));
    // seen_ keeps the name the client sent, while Serve needs a numeric address; localhost is the
    // one name translated.
    target = (host == "localhost" ? "127.0.0.1" : host) + ":" + std::to_string(p);
    co_return co_await Send(s, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
  }

  asio::any_io_executor ex_;
  ProxyOptions opts_;
  tcp::acceptor acceptor_;
  std::vector<std::string> seen_;
};

}  // namespace connector_test
