#include "lib/http/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/http/listen_address.h"
#include "lib/http/proxy_header_read.h"
#include "lib/http/raw_connection.h"
#include "lib/http/router.h"
#include "lib/http/serve_loop.h"
#include "lib/http/tls_context.h"
#include "lib/plog/plog.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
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
  std::unique_ptr<ConnectionTable> handshakes;
  std::unique_ptr<ConnectionTable> connections;
  std::unique_ptr<BodyBudget> body_budget;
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
  auto ticket = self->handshakes->Admit(ConnectionSource(remote), [ex, weak = std::weak_ptr<Evictable>(handle)](
                                                                      std::string_view) {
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

// Serves an open connection as one of the server's table; one sent away is
// closed on its own strand, with a line.
template <class Stream>
asio::awaitable<void> ServeCounted(std::shared_ptr<Server::Impl> self, std::shared_ptr<Stream> stream,
                                   std::string remote, bool is_tls, std::string server_name = {}) {
  auto ex = TcpLayer(*stream).get_executor();
  auto close = [ex, weak = std::weak_ptr<Stream>(stream), remote](std::string_view reason) {
    asio::post(ex, [weak, remote, why = std::string(reason)] {
      auto s = weak.lock();
      if (!s) return;
      tv::plog::Println(fmt::format("http: closed the connection from {}: {}", remote, why));
      boost::system::error_code ignored;
      TcpLayer(*s).socket().close(ignored);
    });
  };
  auto ticket = self->connections->Admit(ConnectionSource(remote), std::move(close));
  co_await ServeHttp(self, std::move(stream), std::move(remote), is_tls, std::move(server_name), ticket.get());
}

asio::awaitable<void> ServeConnection(std::shared_ptr<Server::Impl> self, tcp::socket sock) {
  try {
    boost::system::error_code ec;
    std::string remote = EndpointText(sock.remote_endpoint(ec));
    if (ec) co_return;
    BoundUnsent(sock, kUnsentBound);
    if (self->opt.proxy_protocol) {
      auto header = co_await ReadProxyHeader(sock, self->opt.proxy_header_timeout);
      if (!header) co_return;  // malformed or late: drop this connection only
      if (!header->source.empty()) remote = header->source;
    }
    if (!self->tls_ctx) {
      co_await ServeCounted(self, std::make_shared<beast::tcp_stream>(std::move(sock)), remote, false);
      co_return;
    }
    auto tls = co_await Handshake(self, std::move(sock), remote);
    if (!tls) co_return;
    const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await ServeCounted(self, std::move(tls), remote, true, name ? name : "");
  } catch (const std::exception& e) {
    tv::plog::Println(fmt::format("http: connection failed: {}", e.what()));
  }
}

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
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

// After closing a connection for its descriptor, the accept loop tries again
// for this long before it closes another: the close is posted to the
// connection's strand and takes a moment.
constexpr auto kFreeingTime = std::chrono::milliseconds(200);

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Impl> self) {
  auto backoff = std::chrono::milliseconds(0);
  Clock::time_point freeing_since;  // the clock's epoch: long past
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::make_strand(self->io),
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || self->closing) co_return;
    if (ec && OutOfDescriptors(ec)) {
      // Newcomers would otherwise wait for a descriptor that only an idle
      // client's time-out frees: a connection that has not finished its
      // handshake goes, else the oldest idle one, else the oldest.
      const auto now = Clock::now();
      bool freeing = now - freeing_since < kFreeingTime;
      if (!freeing && (self->handshakes->EvictOldest("no descriptor left for a new connection") ||
                       self->connections->EvictOldest("no descriptor left for a new connection"))) {
        freeing_since = now;
        freeing = true;
      }
      if (freeing) {
        asio::steady_timer t(self->io, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
    }
    if (ec && Transient(ec)) {
      // Out of descriptors with nothing to close, and the like: wait and try again rather than stop serving.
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

// No port picks a free one.
std::expected<tcp::endpoint, std::string> ResolveListen(asio::io_context& io,
                                                        std::string_view address) {
  auto parsed = ParseListenAddress(address);
  if (!parsed)
    return std::unexpected(parsed.error() == ListenAddressError::kNoPort ? "missing port in address" : "unknown port");
  const std::string& host = parsed->host;
  const uint16_t port = parsed->port.value_or(0);
  if (host.empty()) return tcp::endpoint(tcp::v6(), port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port);
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), ec);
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
  impl->handshakes = std::make_unique<ConnectionTable>(impl->opt.handshake_limits);
  impl->connections = std::make_unique<ConnectionTable>(impl->opt.connection_limits);
  impl->body_budget = std::make_unique<BodyBudget>(impl->opt.body_budget);
  if (impl->opt.tls) {
    auto ctx = MakeTlsContext(*impl->opt.tls);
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

}  // namespace tv::http
