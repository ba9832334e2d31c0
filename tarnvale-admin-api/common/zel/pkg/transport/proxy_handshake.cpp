/*
 * Runs three proxy handshakes as coroutines over one AsyncStream, each a strict alternation of one
 * write and one answer read to its exact end. The two HTTP variants share ConnectRequest, Send and
 * ReadResponse, while SOCKS5 reads fixed-size fields through ReadN. No read asks for more than the
 * protocol has announced, because the bytes behind the last answer belong to the tunnel. Nothing
 * is kept between calls, and a failure is returned without closing the connection.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/proxy_handshake.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <boost/asio/ip/address.hpp>

#include "lib/digest/digest.h"
#include "lib/text/ascii_case.h"
#include "lib/text/trim.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ntlm.h"

namespace tadmin::common::zel::pkg::transport {

namespace asio = boost::asio;
using util::errors::Fail;
using util::errors::Result;
using util::stream::AsyncStream;

namespace {

// These bound what one answer can make ReadResponse hold in memory: 64 KiB of head and 1 MiB of
// body.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1 << 20;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
};

asio::awaitable<Result<void>> Send(AsyncStream& conn, const std::string& text) {
  co_return co_await conn.Write(std::as_bytes(std::span(text.data(), text.size())));
}

// Reads the head byte by byte, so that nothing behind it is consumed, then
// skips the body its Content-Length announces (an NTLM challenge comes with
// one, and the next request follows on the same connection).
asio::awaitable<Result<Response>> ReadResponse(AsyncStream& conn) {
  std::string head;
  // The size test comes first because head.size() - 4 would wrap around while fewer than four
  // bytes are in.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHead) co_return Fail("proxy answer head too long");
    std::byte b;
    auto r = co_await util::stream::ReadFull(conn, std::span(&b, 1));
    if (!r) co_return Fail(r.error());
    head.push_back(char(b));
  }
  Response resp;
  // The loop above ended on a blank line, so a CRLF is sure to be found.
  auto eol = head.find("\r\n");
  std::string_view status_line(head.data(), eol);
  // "HTTP/1.1 200 Connection established"
  auto sp = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || sp == std::string_view::npos) co_return Fail("malformed HTTP response");
  // In "HTTP/1.1 200 OK" the space is at 8 and the code is "200". A line cut to "HTTP/1.1 20"
  // yields two characters and fails the length test below.
  auto code = status_line.substr(sp + 1, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), resp.status);
  if (ec != std::errc() || code.size() != 3) co_return Fail("malformed HTTP status code");
  // Starts behind the status line and stops at the CRLF of the blank line, so find succeeds on
  // every turn. With "HTTP/1.1 200 OK", "A: b" and the blank line, head has 25 bytes and the walk
  // goes from 17 to 23 and ends. Without headers it does not run at all.
  for (std::size_t at = eol + 2; at < head.size() - 2;) {
    auto end = head.find("\r\n", at);
    std::string_view line(head.data() + at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    resp.headers.emplace(tv::text::Lower(line.substr(0, colon)),
                         std::string(tv::text::TrimBlanks(line.substr(colon + 1))));
  }
  if (auto cl = resp.headers.find("content-length"); cl != resp.headers.end()) {
    std::size_t len = 0;
    auto [q, e] = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), len);
    // The limit is tested before the buffer is allocated, so an announced length alone cannot
    // cause a huge allocation.
    if (e != std::errc() || len > kMaxBody) co_return Fail("bad Content-Length in proxy answer");
    std::string body(len, '\0');
    auto r = co_await util::stream::ReadFull(conn, std::as_writable_bytes(std::span(body.data(), body.size())));
    if (!r) co_return Fail(r.error());
  }
  co_return resp;
}

// An empty auth_header leaves the Proxy-Authorization line out altogether; the last CRLF is the
// blank line that ends the head.
std::string ConnectRequest(const std::string& target, const std::string& auth_header) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: Mozilla/5.0\r\n";
  if (!auth_header.empty()) req += "Proxy-Authorization: " + auth_header + "\r\n";
  return req + "\r\n";
}

}  // namespace

// Sends the credentials with the first request instead of waiting for a 407, so one round trip
// decides, and any status but 200 is a failure.
asio::awaitable<Result<void>> HttpProxyConnect(AsyncStream& conn, std::string target, std::optional<ProxyAuth> auth) {
  std::string header;
  // User "a" with password "b" gives "Basic YTpi".
  if (auth) header = "Basic " + tv::digest::Base64Encode(auth->user + ":" + auth->password);
  auto sent = co_await Send(conn, ConnectRequest(target, header));
  if (!sent) co_return sent;
  auto resp = co_await ReadResponse(conn);
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) co_return Fail("DialTcpByHttpProxy error, StatusCode [" + std::to_string(resp->status) + "]");
  co_return Result<void>{};
}

// Sends up to two CONNECT requests: one with the negotiate message and, after a 407, one that
// answers the challenge. Both must use the same connection, since NTLM ties its exchange to it. A
// 200 to the first request skips the second, and without credentials the first goes out bare and a
// 407 is final.
asio::awaitable<Result<void>> NtlmProxyConnect(AsyncStream& conn, std::string target, std::optional<ProxyAuth> auth) {
  auto failed = [](int status) {
    return Fail("DialTcpByNTLMHttpProxy error, StatusCode [" + std::to_string(status) + "]");
  };
  std::string header;
  auto [domain, user] = auth ? ntlm::SplitDomainUser(auth->user) : std::pair<std::string, std::string>{};
  if (auth) header = "Negotiate " + tv::digest::Base64Encode(ntlm::NegotiateMessage(domain));
  auto sent = co_await Send(conn, ConnectRequest(target, header));
  if (!sent) co_return sent;
  auto resp = co_await ReadResponse(conn);
  if (!resp) co_return Fail(resp.error());
  if (auth && resp->status == 407) {
    // A missing header reads as an empty string here, which then fails the prefix test and is
    // reported as the 407.
    auto challenge_header = resp->headers["proxy-authenticate"];
    if (!challenge_header.starts_with("Negotiate ")) co_return failed(resp->status);
    // 10 is the length of "Negotiate " with its space, so only the Base64 text is decoded.
    auto raw = tv::digest::Base64Decode(std::string_view(challenge_header).substr(10));
    if (!raw) co_return Fail("ntlm: challenge is not Base64");
    auto challenge = ntlm::ParseChallenge(*raw);
    if (!challenge) co_return Fail(challenge.error());
    auto msg = ntlm::AuthenticateMessage(*challenge, user, auth->password, domain, ntlm::RandomClientChallenge(),
                                         ntlm::FileTimeNow());
    if (!msg) co_return Fail(msg.error());
    sent = co_await Send(conn, ConnectRequest(target, "Negotiate " + tv::digest::Base64Encode(*msg)));
    if (!sent) co_return sent;
    // Overwrites the first answer, so the status check after this block judges whichever answer
    // came last.
    resp = co_await ReadResponse(conn);
    if (!resp) co_return Fail(resp.error());
  }
  if (resp->status != 200) co_return failed(resp->status);
  co_return Result<void>{};
}

namespace {

// The result has exactly n bytes or is an error, so callers index it without a size check.
asio::awaitable<Result<std::string>> ReadN(AsyncStream& conn, std::size_t n) {
  std::string b(n, '\0');
  auto r = co_await util::stream::ReadFull(conn, std::as_writable_bytes(std::span(b.data(), b.size())));
  if (!r) co_return Fail(r.error());
  co_return b;
}

std::string SocksReply(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
  }
  return "unknown code: " + std::to_string(code);
}

}  // namespace

// Takes two or three round trips: the choice of method, the user name and password if the proxy
// picks that method, then the connect request. Every error carries the proxy and target through
// `where`.
asio::awaitable<Result<void>> Socks5Connect(AsyncStream& conn, std::string proxy_addr, std::string target,
                                            std::optional<ProxyAuth> auth) {
  const std::string where = "socks connect tcp " + proxy_addr + "->" + target + ": ";
  auto fail = [&](const std::string& why) { return Fail(where + why); };

  // The last colon separates the port, which keeps IPv6 addresses whole: "[::1]:443" splits into
  // "[::1]" and 443, and the brackets are then stripped to leave "::1".
  auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = 0;
  std::from_chars(target.data() + colon + 1, target.data() + target.size(), port);

  // Version 5, the number of methods, then the methods: 0 for no authentication, 2 for user name
  // and password. The explicit lengths are needed because a plain C string would end at the zero
  // byte. With credentials both are offered, so the proxy may still choose 0.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto sent = co_await Send(conn, hello);
  if (!sent) co_return fail(sent.error().What());
  auto choice = co_await ReadN(conn, 2);
  if (!choice) co_return fail(choice.error().What());
  if ((*choice)[0] != 0x05) co_return fail("unexpected protocol version " + std::to_string(std::uint8_t((*choice)[0])));
  auto method = std::uint8_t((*choice)[1]);
  if (method == 0xff) co_return fail("no acceptable authentication methods");
  if (method == 0x02) {
    // Each length travels in a single byte, hence the limit of 255. The test of auth also catches
    // a proxy that picks method 2 although it was not offered.
    if (!auth || auth->user.empty() || auth->user.size() > 255 || auth->password.size() > 255) {
      co_return fail("invalid username/password");
    }
    // This 1 is the version of the password exchange, not of SOCKS. User "ab" with password "c"
    // goes out as 01 02 'a' 'b' 01 'c'.
    std::string up = "\x01";
    up.push_back(char(auth->user.size()));
    up += auth->user;
    up.push_back(char(auth->password.size()));
    up += auth->password;
    sent = co_await Send(conn, up);
    if (!sent) co_return fail(sent.error().What());
    auto status = co_await ReadN(conn, 2);
    if (!status) co_return fail(status.error().What());
    if ((*status)[1] != 0) co_return fail("username/password authentication failed");
  } else if (method != 0x00) {
    co_return fail("unsupported authentication method " + std::to_string(method));
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // Only address literals parse here. Any other host is sent by name, which leaves its lookup to
  // the proxy.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(0x01);
    auto b = ip.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec) {
    req.push_back(0x04);
    auto b = ip.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (host.size() > 255) co_return fail("FQDN too long");
    req.push_back(0x03);
    req.push_back(char(host.size()));
    req += host;
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  req.push_back(char(port >> 8));
  req.push_back(char(port));
  sent = co_await Send(conn, req);
  if (!sent) co_return fail(sent.error().What());
  auto reply = co_await ReadN(conn, 4);
  if (!reply) co_return fail(reply.error().What());
  if (std::uint8_t((*reply)[1]) != 0) co_return fail(SocksReply(std::uint8_t((*reply)[1])));
  std::size_t addr_len = 0;
  switch ((*reply)[3]) {
    case 0x01: addr_len = 4; break;
    case 0x04: addr_len = 16; break;
    // A name has no fixed size, so its length byte is read first.
    case 0x03: {
      auto l = co_await ReadN(conn, 1);
      if (!l) co_return fail(l.error().What());
      addr_len = std::uint8_t((*l)[0]);
      break;
    }
    default: co_return fail("unknown address type " + std::to_string(std::uint8_t((*reply)[3])));
  }
  // The bound address and its two port bytes are not used but must be consumed, or they would
  // appear as the first bytes of the tunnel. For IPv4 that is 4 + 2 = 6 bytes.
  auto bound = co_await ReadN(conn, addr_len + 2);
  if (!bound) co_return fail(bound.error().What());
  co_return Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::transport
