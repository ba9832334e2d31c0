/*
 * Sends HTTP/1.1 requests to a backend, directly or through an upstream proxy, and returns answers
 * whose bodies are read on demand. RoundTrip chooses the proxy, takes an idle connection from the
 * Pool or dials one, and leaves the rest to Exchange. The connection then moves with the answer:
 * into an UpgradedStream after a 101, back to the Pool when there is nothing left to read, or into
 * a ResponseBody that can return it at the end of the body. Each Transport has its own pool and
 * TLS context, so connections with and without certificate verification do not mix.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/http/transport.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <vector>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "lib/digest/digest.h"
#include "lib/http/body_copy.h"
#include "lib/http/clean_path.h"
#include "lib/http/stream_server.h"
#include "lib/http/tls_client.h"
#include "lib/text/ascii_case.h"
#include "lib/text/trim.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dial.h"

namespace tadmin::common::zel::pkg::util::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialTimeout = 30s;
constexpr auto kTLSHandshakeTimeout = 10s;
constexpr auto kIdleTimeout = 90s;
constexpr std::size_t kMaxIdle = 100;
constexpr std::size_t kHeaderLimit = 1 << 20;

// Puts an IPv6 host in brackets: "::1" and 443 give "[::1]:443". The result serves as Host header,
// CONNECT authority and part of the pool key, so these agree.
std::string HostPort(std::string_view host, std::uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

// ---- connections ----

// One backend connection: plain TCP or TLS over TCP, with what was read past
// the last answer.
struct Conn {
  virtual ~Conn() = default;
  virtual tcp::socket& Socket() = 0;
  std::string key;
  beast::flat_buffer buffer;
  // The execution context the socket belongs to; Get matches it because a socket stays bound to
  // its context and cannot serve a caller running on another one.
  asio::execution_context* context = nullptr;
};

template <class S>
struct ConnOf final : Conn {
  template <class... A>
  explicit ConnOf(A&&... a) : stream(std::forward<A>(a)...) {}
  tcp::socket& Socket() override {
    if constexpr (std::is_same_v<S, tcp::socket>) return stream;
    else return stream.next_layer();
  }
  S stream;
};
using PlainConn = ConnOf<tcp::socket>;
using TlsConn = ConnOf<ssl::stream<tcp::socket>>;

// An idle connection the peer has closed (or that has bytes nobody asked
// for) is not worth a request.
bool StillIdle(tcp::socket& s) {
  char c;
  // Peeks without waiting or consuming. A result of 0 is a close and 1 is an unexpected byte; only
  // "would block" means open and silent.
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Idle connections, newest at the front, under one mutex because the transport may be used from
// several threads. A connection in use is not in the list: Get moves it out and Put brings it
// back.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  std::shared_ptr<Conn> Get(const std::string& key, asio::execution_context* context) {
    std::lock_guard lock(mu_);
    // The most recently used first.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->conn->key != key || it->conn->context != context) {
        ++it;
        continue;
      }
      // Taken out of the list before the check; a dead one is then closed as conn goes out of
      // scope, and the search goes on.
      auto conn = std::move(it->conn);
      it = idle_.erase(it);  // its timer goes with it
      if (StillIdle(conn->Socket())) return conn;
    }
    return nullptr;
  }

  void Put(std::shared_ptr<Conn> conn) {
    if (conn->buffer.size() != 0) return;  // bytes past the answer: not reusable
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdle) idle_.pop_back();
    // The timer names its entry by id, not by connection: if the connection was taken and put back
    // while an expired timer's handler was still queued, the new entry has a new id and survives.
    const auto id = ++next_id_;
    auto timer = std::make_unique<asio::steady_timer>(conn->Socket().get_executor(), kIdleTimeout);
    // Holding the pool weakly lets it go while timers are pending; a cancelled wait arrives with
    // an error and is ignored.
    timer->async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Expire(id);
    });
    idle_.push_front(Idle{id, std::move(conn), std::move(timer)});
  }

  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::uint64_t id;
    std::shared_ptr<Conn> conn;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void Expire(std::uint64_t id) {
    std::lock_guard lock(mu_);
    idle_.remove_if([id](const Idle& i) { return i.id == id; });
  }

  mutable std::mutex mu_;
  std::list<Idle> idle_;
  std::uint64_t next_id_ = 0;
};

// ---- bodies ----

// The rest of a response body, read straight from the backend connection.
template <class C>
class ResponseBody final : public tv::http::BodyStream {
 public:
  // `pool` is empty when the connection may not serve another request.
  ResponseBody(std::shared_ptr<C> conn, std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser,
               std::weak_ptr<Pool> pool)
      : conn_(std::move(conn)), parser_(std::move(parser)), pool_(std::move(pool)) {}

  // Fills buf with decoded body bytes; 0 means the end. The parser removes chunk framing and
  // writes into the caller's buffer, so the body is not collected here.
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<std::byte> buf) override {
    if (!conn_ || buf.empty()) co_return 0;
    for (;;) {
      if (parser_->is_done()) {
        Release();
        co_return 0;
      }
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] = co_await bhttp::async_read_some(conn_->stream, conn_->buffer, *parser_,
                                                     asio::as_tuple(asio::use_awaitable));
      // Beast lowers body.size by what it stored: a 4096-byte buffer with 3000 left received 1096
      // bytes. A read that brought only chunk framing gives 0 and goes round again.
      const std::size_t got = buf.size() - body.size;
      if (ec && ec != bhttp::error::need_buffer) {
        conn_.reset();
        co_return std::unexpected(ec == bhttp::error::partial_message ? std::string("unexpected EOF") : ec.message());
      }
      if (got > 0) {
        // Gives the connection back with the last bytes, so a caller that knows the length and
        // stops reading does not hold it.
        if (parser_->is_done()) Release();
        co_return got;
      }
    }
  }

 private:
  // The whole body is read: the connection may serve the next request.
  void Release() {
    // conn_ is moved out below, so a second call finds nothing to do and a later Read reports the
    // end. Without keep-alive, or without a pool, the connection closes when the local pointer
    // goes.
    if (!conn_) return;
    auto conn = std::move(conn_);
    if (parser_->keep_alive()) {
      if (auto pool = pool_.lock()) pool->Put(std::move(conn));
    }
  }

  std::shared_ptr<C> conn_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::weak_ptr<Pool> pool_;
};

// A connection after a 101, as lib/http's stream.
template <class C>
class UpgradedStream final : public tv::http::ByteStream {
 public:
  explicit UpgradedStream(std::shared_ptr<C> conn) : conn_(std::move(conn)) {}
  asio::any_io_executor GetExecutor() override { return conn_->stream.get_executor(); }
  asio::awaitable<std::expected<std::size_t, std::string>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await conn_->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    if (n > 0) co_return n;
    // A TLS peer that drops TCP without its closing alert counts as end of stream, as a plain
    // close does.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
    co_return std::unexpected(ec.message());
  }
  asio::awaitable<std::expected<void, std::string>> Write(std::span<const std::byte> buf) override {
    auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }
  void Close() override {
    boost::system::error_code ignored;
    // Closes the TCP socket itself, also under TLS, without a closing alert; a pending read or
    // write ends with an error.
    conn_->Socket().close(ignored);
  }

 private:
  std::shared_ptr<C> conn_;
};

// Builds the request line and headers. Framing is derived from req.body and req.length alone: a
// known length gives Content-Length, an unknown one chunked encoding, and the caller's own two
// headers are dropped so that they cannot contradict what is sent.
std::string HeadOf(const OutRequest& req, const std::string& target, const std::string& host,
                   const std::string& proxy_authorization) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, target);
  auto line = [&](std::string_view name, std::string_view value) {
    head.append(name);
    head += ": ";
    // A line break in a value would start a new header or end the head early, so CR and LF each
    // become a space and the value stays on one line.
    for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  };
  if (!req.headers.Has("Host")) line("Host", host);
  for (const auto& f : req.headers.Fields()) {
    if (tv::http::EqualsIgnoreCase(f.name, "Content-Length") || tv::http::EqualsIgnoreCase(f.name, "Transfer-Encoding"))
      continue;
    line(f.name, f.value);
  }
  if (!proxy_authorization.empty()) line("Proxy-Authorization", proxy_authorization);
  if (req.body) {
    if (req.length) line("Content-Length", std::to_string(*req.length));
    else line("Transfer-Encoding", "chunked");
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    line("Content-Length", "0");
  }
  head += "\r\n";
  return head;
}

template <class S>
asio::awaitable<boost::system::error_code> WriteAll(S& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The failures of an exchange, and whether a fresh connection may try again.
struct ExchangeError {
  std::string text;
  bool retry = false;  // nothing of the answer came back on a reused connection
};

// One request and its answer on one connection. Head and body are written first, then answer heads
// are read until a final one arrives. `reused` says that the connection came from the pool, where
// the backend may have closed it unnoticed; `pool` is where it may go afterwards. After a failure
// it is not put back.
template <class C>
asio::awaitable<std::expected<InResponse, ExchangeError>> Exchange(std::shared_ptr<C> conn, const OutRequest& req,
                                                                   const std::string& target, const std::string& host,
                                                                   const std::string& proxy_authorization,
                                                                   const std::string& url, bool reused,
                                                                   std::weak_ptr<Pool> pool) {
  auto& s = conn->stream;
  // A body stream can be read once, so a request with one is not sent again.
  const bool replayable = !req.body;
  if (auto ec = co_await WriteAll(s, HeadOf(req, target, host, proxy_authorization))) {
    co_return std::unexpected(ExchangeError{fmt::format("{} \"{}\": write: {}", req.method, url, ec.message()),
                                            reused && replayable});
  }
  std::string body_error;
  if (req.body) {
    // A backend that answers early and stops reading still gets its answer read.
    auto wrote = co_await tv::http::CopyBody(s, *req.body, req.length, !req.length);
    if (!wrote) {
      const auto& fault = wrote.error();
      switch (fault.kind) {
        case tv::http::BodyCopyFault::kRead: body_error = "read request body: " + fault.read_error; break;
        case tv::http::BodyCopyFault::kLength: body_error = "http: ContentLength mismatch"; break;
        case tv::http::BodyCopyFault::kWrite: body_error = "write: " + fault.write_error.message(); break;
      }
    }
  }
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    parser->header_limit(kHeaderLimit);
    // Beast's default limit would fail large bodies, though they are streamed and not stored.
    parser->body_limit(boost::none);
    // An answer to HEAD may announce a Content-Length but has no body; waiting for one would hang.
    if (req.method == "HEAD") parser->skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(s, conn->buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!body_error.empty()) co_return std::unexpected(ExchangeError{fmt::format("{} \"{}\": {}", req.method, url, body_error)});
      // End of stream here means that no byte of an answer came; a head cut off halfway by a close
      // ends as partial_message and is not retried.
      const bool nothing = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset;
      co_return std::unexpected(ExchangeError{fmt::format("{} \"{}\": read response: {}", req.method, url, ec.message()),
                                              reused && replayable && nothing});
    }
    const int status = parser->get().result_int();
    // 103 / 100 is 1, so the loop goes on; 101 is in the same class but final, since the protocol
    // changes after it.
    if (status / 100 != 1 || status == 101) break;
    // 100 Continue and other interim answers: the real one follows.
  }
  InResponse res;
  res.status = parser->get().result_int();
  for (const auto& f : parser->get()) res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (res.status == 101) {
    auto data = conn->buffer.data();
    // Bytes read past the 101 head already belong to the new protocol. UpgradedStream reads from
    // the connection's stream and would not see them in the buffer, so they travel in the result.
    res.upgraded_buffered.assign(static_cast<const char*>(data.data()), data.size());
    conn->buffer.consume(conn->buffer.size());
    res.upgraded = std::make_shared<UpgradedStream<C>>(std::move(conn));
    co_return res;
  }
  // An answer that came before the backend took the whole request leaves
  // the connection unfit for another one.
  if (!body_error.empty()) pool.reset();
  // Already done after the head, as with a HEAD answer, a 204 or a zero length. No body reader
  // will follow, so the connection is returned here.
  if (parser->is_done()) {
    if (parser->keep_alive())
      if (auto p = pool.lock()) p->Put(std::move(conn));
    co_return res;
  }
  if (auto n = parser->content_length()) res.length = *n;
  res.body = std::make_shared<ResponseBody<C>>(std::move(conn), std::move(parser), std::move(pool));
  co_return res;
}

// ---- the upstream proxy ----

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

using tv::text::Lower;

// One NO_PROXY entry against the target: "*", an IP, a CIDR block, or a
// name (with or without a leading "." or "*.") that covers its subdomains;
// an entry with a port matches that port only.
bool NoProxyMatches(std::string_view entry, const Target& t, const std::string& host) {
  if (entry == "*") return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  const bool host_is_ip = !ec;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    if (!host_is_ip) return false;
    auto net = asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec || net.is_v4() != ip.is_v4()) return false;
    unsigned bits = 0;
    for (char c : entry.substr(slash + 1)) {
      // Checked at each digit, which also keeps bits from overflowing; whether the number fits the
      // address family is tested below, so "/33" on IPv4 is no match.
      if (c < '0' || c > '9' || (bits = bits * 10 + unsigned(c - '0')) > 128) return false;
    }
    auto bytes = [](const asio::ip::address& a) {
      std::vector<unsigned char> out;
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        out.assign(b.begin(), b.end());
      } else {
        auto b = a.to_v6().to_bytes();
        out.assign(b.begin(), b.end());
      }
      return out;
    };
    auto x = bytes(ip), y = bytes(net);
    if (bits > x.size() * 8) return false;
    // Compares byte by byte. For a /20 take is 8, 8 and 4, so the masks are 0xff, 0xff and 0xf0
    // and the last byte is not looked at; /0 matches every address of the family.
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
      unsigned take = std::min(bits, 8u);
      auto mask = static_cast<unsigned char>(0xff << (8 - take));
      if ((x[i] & mask) != (y[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }
  std::string name(entry);
  std::optional<std::uint16_t> port;
  // A port is recognised after a bracketed host or a single colon; "2001:db8::1" has more colons
  // and stays a bare address.
  if (auto parsed = ParseTarget(entry, false); parsed && entry.find(':') != std::string_view::npos &&
                                               (entry.front() == '[' || entry.find(':') == entry.rfind(':'))) {
    name = parsed->host;
    port = parsed->port;
  }
  if (port && *port != t.port) return false;
  if (auto eip = asio::ip::make_address(name, ec); !ec) return host_is_ip && eip == ip;
  if (host_is_ip) return false;
  // "*.example.com" becomes ".example.com". The dot in the suffix tests below keeps "example.com"
  // from matching "badexample.com".
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.starts_with('.')) return host.ends_with(name) || host == name.substr(1);
  return host == name || host.ends_with("." + name);
}

// ---- the transport ----

asio::awaitable<errors::Result<std::shared_ptr<tcp::socket>>> DialTimed(const std::string& host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kDialTimeout);
  // The two race and the loser is cancelled; index 1 means the timer won.
  auto dialled = co_await (net::DialTCP(host, port) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (dialled.index() == 1) co_return errors::Fail(fmt::format("dial tcp {}: i/o timeout", HostPort(host, port)));
  auto conn = std::get<0>(std::move(dialled));
  if (!conn) co_return errors::Fail(conn.error());
  co_return std::make_shared<tcp::socket>(std::move((*conn)->Socket()));
}

}  // namespace

struct Transport::Impl {
  bool verify = false;
  std::optional<ProxySettings> proxy;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  std::unique_ptr<ssl::context> tls;

  explicit Impl(bool verify_peers) : verify(verify_peers), tls(std::make_unique<ssl::context>(ssl::context::tls_client)) {
    if (verify) {
      tv::http::VerifyPeers(tls->native_handle());
    } else {
      tls->set_verify_mode(ssl::verify_none);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    }
  }

  // A CONNECT through the proxy, for TLS beyond it.
  asio::awaitable<errors::Result<void>> Tunnel(tcp::socket& s, const Target& t, const ProxyChoice& via) {
    std::string authority = HostPort(t.host, t.port);
    std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!via.authorization.empty()) head += "Proxy-Authorization: " + via.authorization + "\r\n";
    head += "\r\n";
    if (auto ec = co_await WriteAll(s, head)) co_return errors::Fail("proxyconnect tcp: " + ec.message());
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    // A successful answer to CONNECT has no body whatever its headers say; what follows is the
    // tunnel.
    parser.skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::Fail("proxyconnect tcp: " + ec.message());
    if (parser.get().result_int() != 200) {
      co_return errors::Fail(fmt::format("proxyconnect tcp: {} {}", parser.get().result_int(),
                                         std::string(parser.get().reason())));
    }
    // In TLS the client speaks first, so early bytes are out of order; they would also be lost
    // with this local buffer.
    if (buffer.size() != 0) co_return errors::Fail(std::string("proxyconnect tcp: unexpected bytes after the answer"));
    co_return errors::Result<void>{};
  }

  // Makes up to two rounds: the first may use a pooled connection, the second dials. t and req are
  // taken by value and live in this frame, since Exchange refers to the request across its waits.
  asio::awaitable<errors::Result<InResponse>> RoundTrip(Target t, OutRequest req) {
    auto ex = co_await asio::this_coro::executor;
    auto* context = &asio::query(ex, asio::execution::context);
    const std::string host = HostPort(t.host, t.port);
    const std::string url = fmt::format("{}://{}{}", t.tls ? "https" : "http", host, req.target);
    std::optional<ProxyChoice> via;
    if (proxy) {
      auto chosen = ProxyFor(*proxy, t);
      if (!chosen) co_return errors::Fail(fmt::format("{} \"{}\": {}", req.method, url, chosen.error().What()));
      via = *chosen;
    }
    // Plain requests through a proxy go to the proxy with the whole URL.
    const bool absolute = via && !t.tls;
    const std::string key = absolute ? "proxy|" + HostPort(via->host, via->port)
                                     : fmt::format("{}|{}|{}", t.tls ? "https" : "http", host,
                                                   via ? HostPort(via->host, via->port) : "");
    const std::string target = absolute ? url : req.target;
    // For TLS the credential goes into the CONNECT instead; in the request itself it would reach
    // the origin.
    const std::string proxy_auth = absolute ? via->authorization : "";
    for (int attempt = 0;; ++attempt) {
      // The second attempt skips the pool, where another stale connection might wait. A fresh one
      // has reused false, so Exchange cannot ask for a third.
      auto idle = attempt == 0 ? pool->Get(key, context) : nullptr;
      const bool reused = idle != nullptr;
      std::expected<InResponse, ExchangeError> done;
      if (t.tls) {
        // The key's first part settles the type: "https" entries are TlsConn, "http" and "proxy"
        // entries PlainConn.
        auto conn = std::static_pointer_cast<TlsConn>(idle);
        if (!conn) {
          auto made = co_await DialTls(t, via);
          if (!made) co_return errors::Fail(made.error());
          conn = *made;
        }
        conn->key = key;
        conn->context = context;
        done = co_await Exchange(conn, req, target, host, proxy_auth, url, reused, pool);
      } else {
        auto conn = std::static_pointer_cast<PlainConn>(idle);
        if (!conn) {
          auto sock = co_await DialTimed(via ? via->host : t.host, via ? via->port : t.port);
          if (!sock) {
            if (via) co_return errors::Fail("proxyconnect tcp: " + sock.error().What());
            co_return errors::Fail(sock.error());
          }
          conn = std::make_shared<PlainConn>(std::move(**sock));
        }
        conn->key = key;
        conn->context = context;
        done = co_await Exchange(conn, req, target, host, proxy_auth, url, reused, pool);
      }
      if (done) co_return std::move(*done);
      if (!done.error().retry) co_return errors::Fail(done.error().text);
    }
  }

  // Connects TCP to the proxy or the origin, sends the CONNECT if there is a proxy, then shakes
  // hands with the origin itself, so a verified certificate is matched with t.host and not with
  // the proxy's name.
  asio::awaitable<errors::Result<std::shared_ptr<TlsConn>>> DialTls(const Target& t, const std::optional<ProxyChoice>& via) {
    using namespace asio::experimental::awaitable_operators;
    auto sock = co_await DialTimed(via ? via->host : t.host, via ? via->port : t.port);
    if (!sock) {
      if (via) co_return errors::Fail("proxyconnect tcp: " + sock.error().What());
      co_return errors::Fail(sock.error());
    }
    if (via) {
      auto tunnel = co_await Tunnel(**sock, t, *via);
      if (!tunnel) co_return errors::Fail(tunnel.error());
    }
    auto conn = std::make_shared<TlsConn>(std::move(**sock), *tls);
    SSL* h = conn->stream.native_handle();
    if (verify) {
      if (auto peer = tv::http::ExpectPeer(h, t.host); !peer) co_return errors::Fail(peer.error());
    } else {
      boost::system::error_code ec;
      asio::ip::make_address(t.host, ec);
      // Server name indication carries host names, not IP literals.
      if (ec) SSL_set_tlsext_host_name(h, t.host.c_str());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kTLSHandshakeTimeout);
    auto shaken = co_await (conn->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (shaken.index() == 1) co_return errors::Fail(std::string("net/http: TLS handshake timeout"));
    if (auto [ec] = std::get<0>(shaken); ec) {
      // The verification result tells why a certificate was refused, where the handshake error
      // would be general.
      long verdict = SSL_get_verify_result(h);
      if (verify && verdict != X509_V_OK)
        co_return errors::Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verdict)));
      co_return errors::Fail("tls: " + ec.message());
    }
    co_return conn;
  }
};

// Splits "host", "host:port" or "[v6]:port". "[::1]:8443" gives host "::1" and port 8443, a
// missing or empty port gives 443 or 80, and a bare "::1" is refused because its last colon could
// be a port's.
errors::Result<Target> ParseTarget(std::string_view authority, bool tls) {
  Target b;
  b.tls = tls;
  b.port = tls ? 443 : 80;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return errors::Fail(fmt::format("invalid address {}", authority));
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return errors::Fail(fmt::format("invalid address {}", authority));
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.find(':') != colon) return errors::Fail(fmt::format("invalid address {}", authority));
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      // The bound is tested after each digit: 65536 fails at its last one, and a longer number
      // fails before v can overflow.
      if (c < '0' || c > '9' || (v = v * 10 + unsigned(c - '0')) > 65535)
        return errors::Fail(fmt::format("invalid port in {}", authority));
    }
    b.port = static_cast<std::uint16_t>(v);
  }
  b.host = std::string(host);
  // An authority such as ":8080" means this machine.
  if (b.host.empty()) b.host = "localhost";
  return b;
}

ProxySettings ProxySettingsFromEnvironment() {
  ProxySettings s;
  // Under CGI the HTTP_PROXY variable may come from a request header.
  if (const char* cgi = std::getenv("REQUEST_METHOD"); !cgi || !*cgi) s.http_proxy = Env("HTTP_PROXY", "http_proxy");
  s.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  s.no_proxy = Env("NO_PROXY", "no_proxy");
  return s;
}

// The reasons for no proxy come first: no setting, a local target, a NO_PROXY match. The proxy
// address is parsed after them, so a malformed one is an error just for requests that would have
// used it.
errors::Result<std::optional<ProxyChoice>> ProxyFor(const ProxySettings& settings, const Target& target) {
  const std::string& raw = target.tls ? settings.https_proxy : settings.http_proxy;
  if (raw.empty()) return std::optional<ProxyChoice>{};
  const std::string host = Lower(target.host);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (host == "localhost" || host.ends_with(".localhost") || (!ec && ip.is_loopback()))
    return std::optional<ProxyChoice>{};
  std::string_view list = settings.no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = tv::text::Trim(list.substr(0, comma), " ");
    if (!item.empty() && NoProxyMatches(Lower(item), target, host)) return std::optional<ProxyChoice>{};
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::string_view rest = raw;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (Lower(rest.substr(0, scheme)) != "http")
      return errors::Fail(fmt::format("proxyconnect: unsupported proxy scheme \"{}\"", rest.substr(0, scheme)));
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyChoice choice;
  // The last '@' ends the user information, so an unescaped one in the password stays part of it.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string user, password, userinfo(rest.substr(0, at));
    auto colon = userinfo.find(':');
    if (!tv::http::PercentDecode(userinfo.substr(0, colon), user) ||
        (colon != std::string::npos && !tv::http::PercentDecode(userinfo.substr(colon + 1), password)))
      return errors::Fail(std::string("invalid proxy address: bad user information"));
    choice.authorization = "Basic " + tv::digest::Base64Encode(user + ":" + password);
    rest.remove_prefix(at + 1);
  }
  auto parsed = ParseTarget(rest, false);
  // ParseTarget would turn an empty text into localhost, hence the extra test.
  if (!parsed || rest.empty()) return errors::Fail(fmt::format("invalid proxy address {}", raw));
  choice.host = parsed->host;
  choice.port = parsed->port;
  return std::optional<ProxyChoice>{std::move(choice)};
}

std::unique_ptr<Transport> Transport::Make(bool verify_peers, std::optional<ProxySettings> proxy) {
  auto impl = std::make_shared<Impl>(verify_peers);
  impl->proxy = std::move(proxy);
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

// Both live until the process ends, with their idle connections.
Transport& Transport::Shared() {
  static Transport* t = Make(true, ProxySettingsFromEnvironment()).release();
  return *t;
}

Transport& Transport::InsecureTLS() {
  static Transport* t = Make(false, std::nullopt).release();
  return *t;
}

asio::awaitable<errors::Result<InResponse>> Transport::RoundTrip(Target target, OutRequest req) {
  // This copy keeps the state alive if the Transport is destroyed while the request runs.
  auto impl = impl_;
  co_return co_await impl->RoundTrip(std::move(target), std::move(req));
}

std::size_t Transport::IdleCount() const { return impl_->pool->Count(); }

}  // namespace tadmin::common::zel::pkg::util::http
