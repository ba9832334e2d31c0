#include "lib/http/server.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/http/body_copy.h"
#include "lib/http/content_type.h"
#include "lib/http/h2_server.h"
#include "lib/http/http_date.h"
#include "lib/http/proxy_protocol.h"
#include "lib/http/raw_connection.h"
#include "lib/http/request_parser.h"
#include "lib/http/router.h"
#include "lib/http/stream_server.h"
#include "lib/plog/plog.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

struct Server::Impl {
  // The acceptor lives on a strand, so the accept loop and the close never run at once.
  Impl(asio::io_context& io) : io(io), acceptor(asio::make_strand(io)) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  ServerOptions opt;
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<HandshakeTable> handshakes;
  std::function<void(std::string)> on_error;
  // Set when the owner lets the server go: whatever accept reports then is the stop, not an error.
  std::atomic<bool> closing{false};
};

namespace {

// ---- addresses ----

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), ep.port());
}

// ---- TLS ----

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* tls = static_cast<const TlsOptions*>(arg);
  for (const auto& want : tls->alpn) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int SelectCertificate(SSL* ssl, void* arg) {
  auto* tls = static_cast<const TlsOptions*>(arg);
  const auto& pick = tls->select_certificate;
  if (!pick) return 1;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return pick(ssl, name ? std::string_view(name) : std::string_view()) ? 1 : 0;
}

std::expected<std::unique_ptr<ssl::context>, std::string> MakeTlsContext(Server::Impl* impl) {
  const TlsOptions& t = *impl->opt.tls;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_NO_COMPRESSION);
  if (!t.cipher_list.empty() && SSL_CTX_set_cipher_list(h, t.cipher_list.c_str()) != 1)
    return std::unexpected("tls: bad cipher list " + t.cipher_list);
  if (!t.ciphersuites.empty() && SSL_CTX_set_ciphersuites(h, t.ciphersuites.c_str()) != 1)
    return std::unexpected("tls: bad TLS 1.3 suites " + t.ciphersuites);
  if (!t.alpn.empty()) SSL_CTX_set_alpn_select_cb(h, SelectAlpn, const_cast<TlsOptions*>(&t));
  SSL_CTX_set_cert_cb(h, SelectCertificate, const_cast<TlsOptions*>(&t));
  return ctx;
}

// ---- PROXY protocol ----

// Reads an optional PROXY header without consuming any byte of what follows
// it. An empty source means "keep the peer address".
asio::awaitable<std::expected<ProxyHeader, std::string>> ReadProxyHeader(
    tcp::socket& sock, std::chrono::seconds timeout) {
  asio::steady_timer timer(sock.get_executor());
  const auto deadline = Clock::now() + timeout;
  std::array<char, 256> peek{};
  try {
    for (;;) {
      timer.expires_at(deadline);
      auto woke = co_await (sock.async_wait(tcp::socket::wait_read, asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
      if (woke.index() == 1) co_return std::unexpected("PROXY header time limit");
      boost::system::error_code ec;
      size_t have = sock.receive(asio::buffer(peek), tcp::socket::message_peek, ec);
      if (ec || have == 0) co_return std::unexpected("connection closed");
      std::string_view got(peek.data(), have);
      size_t n1 = std::min(have, kProxyV1Prefix.size());
      size_t n2 = std::min(have, kProxyV2Signature.size());
      if (got.substr(0, n1) == kProxyV1Prefix.substr(0, n1)) {
        if (size_t crlf = got.find("\r\n"); crlf != std::string_view::npos) {
          size_t total = crlf + 2;
          if (total > kProxyV1MaxLength) co_return std::unexpected("PROXY v1 header too long");
          std::string line(total, '\0');
          sock.receive(asio::buffer(line), 0, ec);  // peeked, so all of it is there
          if (ec) co_return std::unexpected(ec.message());
          co_return ParseProxyV1(line);
        }
        if (have >= kProxyV1MaxLength) co_return std::unexpected("PROXY v1 header too long");
      } else if (got.substr(0, n2) == kProxyV2Signature.substr(0, n2)) {
        if (have >= kProxyV2FixedLength) {
          std::string header(kProxyV2FixedLength + ProxyV2BodyLength(got), '\0');
          timer.expires_at(deadline);
          auto done = co_await (asio::async_read(sock, asio::buffer(header), asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
          if (done.index() == 1) co_return std::unexpected("PROXY header time limit");
          co_return ParseProxyV2(header);
        }
      } else {
        co_return ProxyHeader{};  // no header: the stream starts right away
      }
      // Part of a header so far; give the rest a moment to arrive.
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      if (Clock::now() >= deadline) co_return std::unexpected("PROXY header time limit");
    }
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(e.code().message());
  }
}

// ---- in-process streams ----

// A ByteStream as an Asio stream, with the expiry calls of beast's
// tcp_stream: when a limit passes, the stream is closed.
class StreamIo {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamIo;

  explicit StreamIo(std::shared_ptr<ByteStream> s)
      : s_(std::move(s)), timer_(std::make_shared<asio::steady_timer>(s_->GetExecutor())) {}
  StreamIo(StreamIo&&) = default;
  // The connection ends with its server task, unless a handler took it over.
  ~StreamIo() {
    if (timer_) timer_->cancel();
    if (s_ && !released_) s_->Close();
  }
  void Release() { released_ = true; }

  executor_type get_executor() const { return s_->GetExecutor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const std::shared_ptr<ByteStream>& stream() const { return s_; }
  void close() { s_->Close(); }

  void expires_at(Clock::time_point t) {
    timer_->expires_at(t);
    timer_->async_wait([weak = std::weak_ptr<ByteStream>(s_)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Close();
    });
  }
  template <class Rep, class Period>
  void expires_after(std::chrono::duration<Rep, Period> d) {
    expires_at(Clock::now() + d);
  }
  void expires_never() { timer_->cancel(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, asio::mutable_buffer b) {
          if (b.size() == 0) {
            asio::post(s->GetExecutor(), [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{}, std::size_t{0});
            });
            return;
          }
          asio::co_spawn(s->GetExecutor(), s->ReadSome(std::span(static_cast<std::byte*>(b.data()), b.size())),
                         [h = std::move(handler)](std::exception_ptr e, std::expected<std::size_t, std::string> r) mutable {
                           if (e || !r) return std::move(h)(asio::error::connection_reset, std::size_t{0});
                           if (*r == 0) return std::move(h)(asio::error::eof, std::size_t{0});
                           std::move(h)(boost::system::error_code{}, *r);
                         });
        },
        token, First<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, asio::const_buffer b) {
          asio::co_spawn(s->GetExecutor(), s->Write(std::span(static_cast<const std::byte*>(b.data()), b.size())),
                         [h = std::move(handler), n = b.size()](std::exception_ptr e,
                                                                std::expected<void, std::string> r) mutable {
                           if (e || !r) return std::move(h)(asio::error::connection_reset, std::size_t{0});
                           std::move(h)(boost::system::error_code{}, n);
                         });
        },
        token, First<asio::const_buffer>(buffers));
  }

 private:
  template <typename Buffer, typename Buffers>
  static Buffer First(const Buffers& buffers) {
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  std::shared_ptr<ByteStream> s_;
  std::shared_ptr<asio::steady_timer> timer_;
  bool released_ = false;
};

using StreamTls = ssl::stream<StreamIo>;

// A taken-over TLS session on an in-process stream, as a ByteStream.
class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(std::shared_ptr<StreamTls> s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override { return s_->get_executor(); }
  asio::awaitable<std::expected<std::size_t, std::string>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (n > 0) co_return n;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return 0;
    co_return std::unexpected(ec.message());
  }
  asio::awaitable<std::expected<void, std::string>> Write(std::span<const std::byte> buf) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }
  void Close() override { s_->next_layer().close(); }

 private:
  std::shared_ptr<StreamTls> s_;
};

// ---- answers ----

beast::tcp_stream& TcpLayer(beast::tcp_stream& s) { return s; }
beast::tcp_stream& TcpLayer(RawConnection::TlsStream& s) { return s.next_layer(); }
StreamIo& TcpLayer(StreamIo& s) { return s; }
StreamIo& TcpLayer(StreamTls& s) { return s.next_layer(); }

// Arms a time limit; 0 means none.
template <class Layer>
void Expire(Layer& l, std::chrono::seconds d) {
  if (d.count() == 0) {
    l.expires_never();
  } else {
    l.expires_after(d);
  }
}

std::string Sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string StatusLine(int version, int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason == "<unknown-status>") reason = "status code";
  return fmt::format("HTTP/{} {} {}\r\n", version == 10 ? "1.0" : "1.1", status,
                     std::string_view(reason.data(), reason.size()));
}

std::string HeadText(int version, int status, const Headers& headers) {
  std::string head = StatusLine(version, status);
  for (const Field* f : headers.WireOrder()) {
    head += Sanitize(f->name);
    head += ": ";
    head += Sanitize(f->value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Adds the headers the server owns and fixes the framing.
void Finish(const Request& req, Response& res, bool keep_alive) {
  Headers& h = res.headers;
  if (!h.Has("Date")) h.Set("Date", FormatHttpDate(std::time(nullptr)));
  const bool no_body = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  h.Del("Transfer-Encoding");
  if (no_body) {
    h.Del("Content-Length");
    res.body.clear();
    res.file.reset();
    res.stream.reset();
  } else if (res.stream) {
    if (res.stream_length) {
      h.Set("Content-Length", std::to_string(*res.stream_length));
    } else {
      h.Del("Content-Length");
      if (req.version == 11) h.Set("Transfer-Encoding", "chunked");
    }
  } else {
    h.Set("Content-Length", std::to_string(res.BodySize()));
    if (!h.Has("Content-Type") && !res.file && !res.body.empty())
      h.Set("Content-Type", DetectContentType(res.body));
  }
  if (!keep_alive)
    h.Set("Connection", "close");
  else if (req.version == 10 && !h.Has("Connection"))
    h.Set("Connection", "keep-alive");
}

template <class Stream>
asio::awaitable<boost::system::error_code> WriteAnswer(Stream& stream, const Request& req,
                                                       const Response& res) {
  std::string head = HeadText(req.version, res.status, res.headers);
  const bool send_body = req.method != "HEAD";
  boost::system::error_code ec;
  if (res.stream) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec || !send_body) co_return ec;
    auto copied = co_await CopyBody(stream, *res.stream, res.stream_length, !res.stream_length && req.version == 11);
    if (copied) co_return boost::system::error_code{};
    if (copied.error().kind == BodyCopyFault::kWrite) co_return copied.error().write_error;
    // A body that failed or had the wrong length fails the answer.
    co_return boost::system::error_code(EIO, boost::system::system_category());
  }
  if (!res.file || !send_body) {
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head), send_body ? asio::buffer(res.body) : asio::const_buffer()};
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, bufs, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  std::tie(ec, std::ignore) =
      co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  std::vector<char> chunk(64 * 1024);
  uint64_t off = res.file->offset(), left = res.file->length();
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    ssize_t n = ::pread(res.file->fd(), chunk.data(), want, static_cast<off_t>(off));
    if (n <= 0) co_return boost::system::error_code(n < 0 ? errno : EIO, boost::system::system_category());
    std::tie(ec, std::ignore) = co_await asio::async_write(
        stream, asio::buffer(chunk.data(), static_cast<size_t>(n)), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    off += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  co_return ec;
}

asio::awaitable<void> Close(beast::tcp_stream& s) {
  boost::system::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  s.close();
  co_return;
}

asio::awaitable<void> Close(RawConnection::TlsStream& s) {
  s.next_layer().expires_after(std::chrono::seconds(1));
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  s.next_layer().close();
}

asio::awaitable<void> Close(StreamIo& s) {
  s.close();
  co_return;
}

asio::awaitable<void> Close(StreamTls& s) {
  s.next_layer().expires_after(std::chrono::seconds(1));
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  s.next_layer().close();
}

void Plant(RawConnection& raw, std::shared_ptr<beast::tcp_stream> s) { raw.plain = std::move(s); }
void Plant(RawConnection& raw, std::shared_ptr<RawConnection::TlsStream> s) { raw.tls = std::move(s); }
void Plant(RawConnection& raw, std::shared_ptr<StreamIo> s) {
  s->Release();
  raw.stream = s->stream();
}
void Plant(RawConnection& raw, std::shared_ptr<StreamTls> s) { raw.stream = std::make_shared<TlsByteStream>(std::move(s)); }

// The handler's view of its connection.
template <class Stream>
class Control final : public ConnectionControl {
 public:
  Control(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer, const Request& req,
          std::chrono::seconds write_timeout)
      : stream_(std::move(stream)), buffer_(buffer), req_(req), write_timeout_(write_timeout) {}

  asio::awaitable<std::expected<std::shared_ptr<RawConnection>, std::string>> TakeOver(
      const Response& answer) override {
    if (taken_) co_return std::unexpected(std::string("connection already taken over"));
    auto& tcp = TcpLayer(*stream_);
    if (answer.status != 0) {
      Headers headers = answer.headers;
      if (!headers.Has("Date")) headers.Set("Date", FormatHttpDate(std::time(nullptr)));
      std::string head = HeadText(req_.version, answer.status, headers);
      Expire(tcp, write_timeout_);
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(head),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ec.message());
    }
    tcp.expires_never();
    taken_ = true;
    auto raw = std::make_shared<RawConnection>();
    Plant(*raw, stream_);
    auto data = buffer_.data();
    raw->buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    raw->remote_addr = req_.remote_addr;
    co_return raw;
  }

  bool taken() const { return taken_; }

 private:
  std::shared_ptr<Stream> stream_;
  beast::flat_buffer& buffer_;
  const Request& req_;
  std::chrono::seconds write_timeout_;
  bool taken_ = false;
};

Response ErrorAnswer(int status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text);
  return res;
}

// Reads and drops what the client still sends, for a moment, so that closing
// with unread bytes does not reset the connection before the client has read
// the error answer.
template <class Stream>
asio::awaitable<void> Drain(Stream& stream) {
  auto& tcp = TcpLayer(stream);
  tcp.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch;
  for (size_t total = 0; total < (1u << 20);) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Answers a request that could not be read (over a limit, malformed or
// framed ambiguously) and closes, so nothing after it is read as a request.
template <class Stream>
asio::awaitable<void> Refuse(Stream& stream, const Request& req, const boost::system::error_code& ec,
                             std::string_view remote) {
  if (!RequestParser::IsRequestFault(ec)) co_return;  // the peer went away or was too slow
  const int status = RequestParser::StatusFor(ec);
  tv::plog::Println(fmt::format("http: refused a request from {} ({}): {}", remote, status, ec.message()));
  Response bad = ErrorAnswer(status, status == 431   ? "431 Request Header Fields Too Large"
                                     : status == 413 ? "413 Request Entity Too Large"
                                     : status == 501 ? "501 Not Implemented"
                                                     : "400 Bad Request");
  Finish(req, bad, false);
  TcpLayer(stream).expires_after(std::chrono::seconds(5));
  if (co_await WriteAnswer(stream, req, bad)) co_return;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_await Drain(stream);
  co_await Close(stream);
}

// A request body left on the connection for the handler to read. It reads
// only while the handler runs (the server owns the connection afterwards).
template <class Stream>
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool send_continue)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), send_continue_(send_continue) {}

  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<std::byte> buf) override {
    if (!stream_) co_return std::unexpected(std::string("http: body read after the handler returned"));
    if (buf.empty()) co_return 0;
    std::string& got = parser_->request().body;
    while (off_ == got.size()) {
      got.clear();
      off_ = 0;
      if (parser_->is_done()) co_return 0;
      if (send_continue_) {
        // The client waits for this before it sends the body.
        send_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ec.message());
      }
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, *buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ec == bhttp::error::partial_message ? std::string("unexpected EOF") : ec.message());
    }
    std::size_t n = std::min(buf.size(), got.size() - off_);
    std::memcpy(buf.data(), got.data() + off_, n);
    off_ += n;
    co_return n;
  }

  void Detach() { stream_ = nullptr; }

 private:
  Stream* stream_;
  beast::flat_buffer* buffer_;
  RequestParser* parser_;
  bool send_continue_;
  std::size_t off_ = 0;
};

// `Owner` holds the router and the options and is kept alive by the connection.
template <class Owner, class Stream>
asio::awaitable<void> ServeHttp(std::shared_ptr<Owner> self, std::shared_ptr<Stream> stream,
                                std::string remote, bool is_tls, std::string server_name = {}) {
  const ServerOptions& opt = self->opt;
  RequestLimits limits;
  limits.head = opt.header_limit;
  limits.line = opt.line_limit;
  limits.body = opt.stream_request_bodies ? SIZE_MAX : opt.body_limit;
  if (!opt.stream_request_bodies) {
    limits.body_for = [router = self->router.get()](std::string_view method, std::string_view path) {
      return router->BodyLimitFor(method, path);
    };
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto& tcp = TcpLayer(*stream);
    if (buffer.size() == 0) {
      // A kept-alive connection waits for its next request, holding no
      // buffer of the last one; the first read is small, the parser asks
      // for more when the head is longer.
      buffer.shrink_to_fit();
      Expire(tcp, opt.idle_timeout);
      auto [ec, n] = co_await stream->async_read_some(buffer.prepare(2 * 1024),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    Expire(tcp, opt.read_timeout);
    RequestParser parser(limits);
    auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await Refuse(*stream, parser.request(), ec, remote);
      co_return;
    }
    const auto head_end = Clock::now();
    std::shared_ptr<StreamedBody<Stream>> streamed;
    if (!parser.is_done() && opt.stream_request_bodies) {
      // The handler reads the body, with no time limit on it.
      tcp.expires_never();
      streamed = std::make_shared<StreamedBody<Stream>>(
          *stream, buffer, parser, HasToken(parser.request().headers.Get("Expect"), "100-continue"));
    } else if (!parser.is_done()) {
      if (HasToken(parser.request().headers.Get("Expect"), "100-continue")) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(*stream, asio::buffer(cont),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      std::tie(ec, n) =
          co_await bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_await Refuse(*stream, parser.request(), ec, remote);
        co_return;
      }
    }

    const bool client_keep_alive = parser.KeepAlive();
    Request req = std::move(parser.request());
    req.remote_addr = remote;
    req.tls = is_tls;
    req.tls_server_name = server_name;
    if (streamed) {
      req.body_stream = streamed;
      if (auto n = parser.content_length()) req.body_length = *n;
    }
    struct DetachBody {
      StreamedBody<Stream>* body;
      ~DetachBody() {
        if (body) body->Detach();
      }
    } detach{streamed.get()};

    Response res;
    Control<Stream> control(stream, buffer, req, opt.write_timeout);
    Context ctx(req, res, &control);
    try {
      co_await self->router->Serve(ctx);
    } catch (...) {
      tv::plog::Println(fmt::format("http: handler of {} {} from {} failed: {}", req.method,
                                    req.path, req.remote_addr,
                                    tv::async::Describe(std::current_exception())));
      co_return;
    }
    if (control.taken()) co_return;
    if (streamed) streamed->Detach();
    // A body the handler left unread ends the connection after the answer.
    const bool body_left = streamed && !parser.is_done();
    const bool until_close = res.stream && !res.stream_length && req.version == 10;

    const bool keep = client_keep_alive && !body_left && !until_close &&
                      !HasToken(res.headers.Get("Connection"), "close");
    Finish(req, res, keep);
    if (opt.write_timeout.count() == 0) {
      tcp.expires_never();
    } else {
      tcp.expires_at(head_end + opt.write_timeout);
    }
    ec = co_await WriteAnswer(*stream, req, res);
    try {
      co_await ctx.RunAfterAnswer();
    } catch (...) {
      tv::plog::Println(fmt::format("http: work after the answer to {} {} from {} failed: {}", req.method,
                                    req.path, req.remote_addr,
                                    tv::async::Describe(std::current_exception())));
      co_return;
    }
    if (ec) co_return;
    if (!keep) {
      if (body_left) {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          boost::system::error_code ignored;
          stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        co_await Drain(*stream);
      }
      co_await Close(*stream);
      co_return;
    }
  }
}

// The socket of a connection in the handshake table, for sending it away
// on its own strand; cleared once the handshake is over.
struct Evictable {
  tcp::socket* sock = nullptr;
};

// The TLS handshake of an accepted connection, counted in the handshake
// table. The TLS state is made only once the client has sent something, so
// that a connection that sends nothing holds little more than its socket.
asio::awaitable<std::shared_ptr<RawConnection::TlsStream>> Handshake(std::shared_ptr<Server::Impl> self,
                                                                     tcp::socket sock, const std::string& remote) {
  const auto deadline = Clock::now() + self->opt.handshake_timeout;
  auto ex = sock.get_executor();
  auto handle = std::make_shared<Evictable>();
  handle->sock = &sock;
  auto ticket = self->handshakes->Admit(HandshakeSource(remote), [ex, weak = std::weak_ptr<Evictable>(handle)] {
    asio::post(ex, [weak] {
      if (auto h = weak.lock(); h && h->sock) {
        boost::system::error_code ignored;
        h->sock->close(ignored);
      }
    });
  });
  struct Clear {
    Evictable& h;
    ~Clear() { h.sock = nullptr; }
  } clear{*handle};
  {
    asio::steady_timer timer(ex);
    if (self->opt.handshake_timeout.count() == 0) {
      timer.expires_at(Clock::time_point::max());
    } else {
      timer.expires_at(deadline);
    }
    // A peek, not a readiness wait: a read is tried before it waits, so
    // bytes that came before it started are seen.
    char first = 0;
    auto woke = co_await (sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                             asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1 || std::get<0>(std::get<0>(woke)) || !sock.is_open()) co_return nullptr;
  }
  auto tls = std::make_shared<RawConnection::TlsStream>(beast::tcp_stream(std::move(sock)), *self->tls_ctx);
  handle->sock = &tls->next_layer().socket();
  if (self->opt.handshake_timeout.count() == 0) {
    tls->next_layer().expires_never();
  } else {
    tls->next_layer().expires_at(deadline);
  }
  auto [hec] = co_await tls->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return nullptr;
  co_return tls;
}

asio::awaitable<void> ServeConnection(std::shared_ptr<Server::Impl> self, tcp::socket sock) {
  try {
    boost::system::error_code ec;
    std::string remote = EndpointText(sock.remote_endpoint(ec));
    if (ec) co_return;
    if (self->opt.proxy_protocol) {
      auto header = co_await ReadProxyHeader(sock, self->opt.proxy_header_timeout);
      if (!header) co_return;  // malformed or late: drop this connection only
      if (!header->source.empty()) remote = header->source;
    }
    if (!self->tls_ctx) {
      co_await ServeHttp(self, std::make_shared<beast::tcp_stream>(std::move(sock)), remote, false);
      co_return;
    }
    auto tls = co_await Handshake(self, std::move(sock), remote);
    if (!tls) co_return;
    const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await ServeHttp(self, tls, remote, true, name ? name : "");
  } catch (const std::exception& e) {
    tv::plog::Println(fmt::format("http: connection failed: {}", e.what()));
  }
}

bool Transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EPROTO: case EINTR: case EAGAIN: case EPERM: case ECONNRESET:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Impl> self) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::make_strand(self->io),
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || self->closing) co_return;
    if (ec && Transient(ec)) {
      // Out of descriptors and the like: wait and try again rather than stop serving.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      asio::steady_timer t(self->io, backoff);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) {
      if (self->on_error) self->on_error(fmt::format("accept: {}", ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, ServeConnection(self, std::move(sock)),
                   tv::async::LogFailure("http: connection"));
  }
}

std::expected<tcp::endpoint, std::string> ResolveListen(asio::io_context& io,
                                                        std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long p = 0;
  if (port.empty()) port = "0";
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::invalid_argument("port");
  } catch (...) {
    return std::unexpected("unknown port");
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(p));
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, port, ec);
  if (ec || found.empty()) return std::unexpected(fmt::format("lookup {}: {}", host, ec.message()));
  return found.begin()->endpoint();
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::Listen(
    asio::io_context& io, std::string_view address, std::shared_ptr<const Router> router,
    ServerOptions options) {
  auto impl = std::make_shared<Impl>(io);
  impl->router = std::move(router);
  impl->opt = std::move(options);
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("listen tcp {}: {}", address, what));
  };
  impl->handshakes = std::make_unique<HandshakeTable>(impl->opt.handshake_limits);
  if (impl->opt.tls) {
    auto ctx = MakeTlsContext(impl.get());
    if (!ctx) return std::unexpected(ctx.error());
    impl->tls_ctx = std::move(*ctx);
  }
  auto ep = ResolveListen(io, address);
  if (!ep) return fail(ep.error());

  boost::system::error_code ec;
  auto open = [&](const tcp::endpoint& e) {
    impl->acceptor.close(ec);
    impl->acceptor.open(e.protocol(), ec);
    if (ec) return;
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (e.protocol() == tcp::v6() && e.address().is_unspecified())
      impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  };
  open(*ep);
  // Hosts without IPv6 still listen on every IPv4 interface.
  if (ec && ep->address().is_unspecified() && ep->protocol() == tcp::v6()) {
    ep = tcp::endpoint(tcp::v4(), ep->port());
    open(*ep);
  }
  if (ec) return fail(fmt::format("socket: {}", ec.message()));
  impl->acceptor.bind(*ep, ec);
  if (ec) return fail(fmt::format("bind: {}", ec.message()));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen: {}", ec.message()));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  boost::system::error_code ec;
  auto impl = impl_;
  impl->closing = true;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Start(std::function<void(std::string)> on_error) {
  impl_->on_error = std::move(on_error);
  asio::co_spawn(impl_->acceptor.get_executor(), AcceptLoop(impl_),
                 tv::async::LogFailure("http: accept loop"));
}

// ---- in-process streams ----

struct StreamServer::Impl {
  std::shared_ptr<const Router> router;
  ServerOptions opt;
  std::unique_ptr<ssl::context> tls_ctx;
  std::mutex mu;
  bool closed = false;
  std::map<ByteStream*, std::weak_ptr<ByteStream>> live;
};

namespace {

asio::awaitable<void> ServeStreamConnection(std::shared_ptr<StreamServer::Impl> self, std::shared_ptr<ByteStream> conn,
                                            std::string remote) {
  struct Forget {
    StreamServer::Impl* self;
    ByteStream* conn;
    ~Forget() {
      std::lock_guard lock(self->mu);
      self->live.erase(conn);
    }
  } forget{self.get(), conn.get()};
  if (!self->tls_ctx) {
    co_await ServeHttp(self, std::make_shared<StreamIo>(conn), remote, false);
    co_return;
  }
  auto tls = std::make_shared<StreamTls>(StreamIo(conn), *self->tls_ctx);
  Expire(tls->next_layer(), self->opt.handshake_timeout);
  auto [hec] = co_await tls->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    conn->Close();
    co_return;
  }
  const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &proto_len);
  if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
    co_await ServeH2(self->router, self->opt, std::make_shared<TlsByteStream>(tls), remote, name ? name : "");
    co_return;
  }
  co_await ServeHttp(self, tls, remote, true, name ? name : "");
}

}  // namespace

std::expected<std::shared_ptr<StreamServer>, std::string> StreamServer::New(std::shared_ptr<const Router> router,
                                                                            ServerOptions options, SSL_CTX* tls) {
  auto impl = std::make_shared<Impl>();
  impl->router = std::move(router);
  impl->opt = std::move(options);
  if (tls) {
    impl->tls_ctx = std::make_unique<ssl::context>(tls);
    if (impl->opt.tls && !impl->opt.tls->alpn.empty()) SSL_CTX_set_alpn_select_cb(tls, SelectAlpn, &*impl->opt.tls);
  }
  return std::shared_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

StreamServer::~StreamServer() { Close(); }

void StreamServer::Serve(std::shared_ptr<ByteStream> conn, std::string remote_addr) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      conn->Close();
      return;
    }
    impl_->live[conn.get()] = conn;
  }
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, ServeStreamConnection(impl_, std::move(conn), std::move(remote_addr)),
                 tv::async::LogFailure("http: connection"));
}

void StreamServer::Close() {
  std::vector<std::shared_ptr<ByteStream>> open;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    for (auto& [_, weak] : impl_->live)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    impl_->live.clear();
  }
  for (auto& c : open) c->Close();
}

}  // namespace tv::http
