/*
 * Serves streams made inside the process, as HTTP/1.1 or, when a TLS handshake settles on h2, as
 * HTTP/2. Serve records the stream in a map under a mutex and spawns a coroutine on the stream's
 * executor, which removes the entry when it ends. Close turns later streams away and closes the
 * recorded ones. The coroutines share ownership of Impl, so router, options and TLS context stay
 * valid after the StreamServer is gone.
 */
#include "lib/http/stream_server.h"

#include <openssl/ssl.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "lib/http/h2_server.h"
#include "lib/http/serve_loop.h"
#include "lib/http/stream_io.h"
#include "lib/http/tls_context.h"

namespace tv::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

struct StreamServer::Impl {
  std::shared_ptr<const Router> router;
  ServerOptions opt;
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<BodyBudget> body_budget;
  std::mutex mu;
  bool closed = false;
  std::map<ByteStream*, std::weak_ptr<ByteStream>> live;
};

namespace {

asio::awaitable<void> ServeStreamConnection(std::shared_ptr<StreamServer::Impl> self, std::shared_ptr<ByteStream> conn,
                                            std::string remote) {
  // Runs on every way out of the coroutine. The parameter `conn` outlives this local, so no new
  // stream can have the same address before the entry is erased.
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
  // The ALPN choice is not null-terminated, hence the length test first; without a choice the
  // length stays 0 and HTTP/1.1 is served.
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
  impl->body_budget = std::make_unique<BodyBudget>(impl->opt.body_budget);
  if (tls) {
    impl->tls_ctx = std::make_unique<ssl::context>(tls);
    // The callback keeps a pointer into impl->opt, so it is installed after the options have moved
    // there.
    if (impl->opt.tls && !impl->opt.tls->alpn.empty()) SSL_CTX_set_alpn_select_cb(tls, SelectAlpn, &*impl->opt.tls);
  }
  return std::shared_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

StreamServer::~StreamServer() { Close(); }

void StreamServer::Serve(std::shared_ptr<ByteStream> conn, std::string remote_addr) {
  {
    std::lock_guard lock(impl_->mu);
    // Test and insert share one lock with Close: a stream is either seen by Close or turned away
    // here.
    if (impl_->closed) {
      conn->Close();
      return;
    }
    impl_->live[conn.get()] = conn;
  }
  // Fetched first because `conn` is moved in the call below, where the order of evaluation is not
  // fixed.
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
  // Closed outside the lock, since a connection that ends takes the same mutex in Forget.
  for (auto& c : open) c->Close();
}

}  // namespace tv::http
