/*
 * Builds pairs of HTTP requests that share one connection and reports which answers a server gave.
 * FramingCases joins a first request, whose framing differs from row to row, to a fixed second
 * one. RawExchange sends such bytes over TCP or TLS, collects what comes back until the server
 * closes or time runs out, and passes it to Statuses, which steps from answer to answer. The
 * number of statuses then shows whether the second request was answered.
 */
#include "lib/testkit/http_framing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/text/ascii_case.h"

namespace tv::testkit {

std::vector<FramingCase> FramingCases(std::string_view path, std::string_view host) {
  // "Connection: close" makes a server that answers this request end the connection, so
  // RawExchange need not wait for its time limit.
  const std::string second =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kSmuggledPath, host);
  const std::string h = fmt::format("Host: {}\r\n", host);
  // Each field line in `fields` must bring its own CRLF, since only the blank line is added here.
  // Host is left to the rows because some omit or repeat it. The second request follows the body
  // with nothing between: "abc" is directly followed by "GET".
  auto post = [&](std::string_view fields, std::string_view body, std::string_view version = "1.1") {
    return fmt::format("POST {} HTTP/{}\r\n{}\r\n{}{}", path, version, fields, body, second);
  };
  return {
      // Sound: both answered.
      {"chunked body, then a second request", post(h + "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 0},
      {"coding name in another case", post(h + "Transfer-Encoding: Chunked\r\n", "0\r\n\r\n"), 0},
      {"Content-Length body", post(h + "Content-Length: 3\r\n", "abc"), 0},
      {"HTTP/1.0 without Host", post("Connection: keep-alive\r\nContent-Length: 3\r\n", "abc", "1.0"), 0},
      // The body would run as the second request.
      {"coding xchunked", post(h + "Transfer-Encoding: xchunked\r\n", ""), 400},
      {"coding identity", post(h + "Transfer-Encoding: identity\r\n", ""), 400},
      {"coding gzip alone", post(h + "Transfer-Encoding: gzip\r\n", ""), 400},
      {"chunked, then identity", post(h + "Transfer-Encoding: chunked, identity\r\n", ""), 400},
      {"chunked twice", post(h + "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400},
      {"empty coding", post(h + "Transfer-Encoding: \r\n", ""), 400},
      {"chunked line, then an identity line", post(h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", ""), 400},
      {"chunked on two lines", post(h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"an empty coding line, then chunked",
       post(h + "Transfer-Encoding: \r\nHo: a\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 400},
      {"gzip before chunked is not decoded", post(h + "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501},
      {"folded coding line", post(h + "X-Pad: a\r\n Transfer-Encoding: chunked\r\n", ""), 400},
      {"folded after an empty value", post(h + "X-Pad:\r\n\tTransfer-Encoding: chunked\r\n", ""), 400},
      {"gzip coding beside a length", post(h + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", ""), 400},
      {"chunked beside a length", post(h + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
      {"length beside chunked", post(h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"two different lengths", post(h + "Content-Length: 0\r\nContent-Length: 7\r\n", ""), 400},
      {"length as a list", post(h + "Content-Length: 0, 0\r\n", ""), 400},
      {"length with a sign", post(h + "Content-Length: +0\r\n", ""), 400},
      {"coding in HTTP/1.0", post("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "1.0"), 400},
      // The first request itself is refused; the second is never read.
      {"HTTP/1.1 without Host", post("Content-Length: 0\r\n", ""), 400},
      {"two Host lines", post(h + "Host: other.example\r\nContent-Length: 0\r\n", ""), 400},
      {"Host with user info", post("Host: user@evil.example\r\nContent-Length: 0\r\n", ""), 400},
  };
}

namespace {

// The status of each answer in `bytes`, each skipped by its Content-Length
// or its chunks; stops at anything else.
std::vector<int> Statuses(std::string_view bytes) {
  std::vector<int> out;
  while (bytes.starts_with("HTTP/1.")) {
    const size_t end = bytes.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 bytes long, with the three status digits at offset 9. An answer cut off
    // within its header is not counted.
    if (end == std::string_view::npos || bytes.size() < 12) break;
    out.push_back(std::atoi(std::string(bytes.substr(9, 3)).c_str()));
    // The end + 2 keeps the CRLF of the last field, which the search for the chunked line below
    // needs when that field comes last.
    const std::string head = tv::text::Lower(bytes.substr(0, end + 2));
    bytes.remove_prefix(end + 4);
    // An interim 1xx answer has no body, so the next status line follows directly. Its code stays
    // in the list.
    if (out.back() / 100 == 1) continue;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:", and strtoull skips the space after it. The min
      // keeps a body that was cut short from running past the end.
      const size_t n = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      bytes.remove_prefix(std::min(n, bytes.size()));
    } else if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        const size_t line = bytes.find("\r\n");
        if (line == std::string_view::npos) return out;
        const size_t n = std::strtoull(std::string(bytes.substr(0, line)).c_str(), nullptr, 16);
        // Drops the size line, the data and both CRLFs: for "3\r\nabc\r\n" that is 1 + 2 + 3 + 2 =
        // 8 bytes. The last chunk, "0\r\n\r\n", takes 5 and leaves the next answer at the front.
        bytes.remove_prefix(std::min(line + 2 + n + 2, bytes.size()));
        if (n == 0) break;
      }
    }
  }
  return out;
}

}  // namespace

// A failed connect or TLS handshake returns the empty reply: no statuses, and closed still false.
RawReply RawExchange(uint16_t port, std::string_view wire, bool tls) {
  RawReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return reply;
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    // With this option a server that drops the connection without a TLS close notice reads as an
    // ordinary end of stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      // SSL_set_fd does not hand over ownership of the socket, so freeing the SSL object leaves fd
      // open and it is closed separately.
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      return reply;
    }
  }
  for (size_t off = 0; off < wire.size();) {
    const int n = tls ? SSL_write(ssl, wire.data() + off, static_cast<int>(wire.size() - off))
                      : static_cast<int>(::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL));
    // A server may refuse the first request and close before taking all the bytes. The loop then
    // just ends, and any answer already sent can still be read below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling while some
    // are pending could wait for data that is already here.
    if (!(tls && SSL_pending(ssl) > 0)) {
      // One deadline covers the whole read, so a server that trickles bytes cannot extend it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;  // still open
    }
    const int n = tls ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    // In plain TCP a reset counts as closed just as an orderly end does.
    if (n <= 0) {
      // A TLS record still on its way reads as nothing yet.
      if (tls && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
      reply.closed = true;
      break;
    }
    reply.bytes.append(buf, static_cast<size_t>(n));
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  reply.statuses = Statuses(reply.bytes);
  return reply;
}

}  // namespace tv::testkit
