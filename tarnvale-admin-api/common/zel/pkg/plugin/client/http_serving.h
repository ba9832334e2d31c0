#pragma once
// What the plugins that serve HTTP share: work connections go through the
// plugin's Listener to one HTTP server of lib/http, and the streams that
// server hands back (a taken-over connection) join the relay's own.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/listener.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tv::http {
class ByteStream;
class StreamServer;
}  // namespace tv::http

namespace tadmin::common::zel::pkg::plugin::client {

// Reads `prefix` first, then the stream; everything else is the stream's.
std::shared_ptr<util::net::Conn> Replay(std::shared_ptr<util::net::Conn> conn, std::string prefix);
std::shared_ptr<util::stream::AsyncStream> Replay(std::shared_ptr<util::stream::AsyncStream> s, std::string prefix);
// A stream that lib/http handed out, as the relay's stream.
std::shared_ptr<util::stream::AsyncStream> FromByteStream(std::shared_ptr<tv::http::ByteStream> s,
                                                          std::string buffered);

// A router that gives every request to `serve` of the plugin, for as long
// as the plugin lives.
template <class P>
std::shared_ptr<tv::http::Router> RouterTo(std::weak_ptr<Plugin> plugin,
                                           boost::asio::awaitable<void> (P::*serve)(tv::http::Context&)) {
  auto router = std::make_shared<tv::http::Router>();
  router->RedirectUncleanPaths(false);
  router->UseForAll([plugin, serve](tv::http::Context& c) -> boost::asio::awaitable<void> {
    c.Abort();
    auto self = plugin.lock();
    if (!self) co_return;
    co_await (static_cast<P&>(*self).*serve)(c);
  });
  return router;
}

class HTTPServing {
 public:
  // `tls`, when given, is owned from then on and every connection is HTTPS.
  static std::shared_ptr<HTTPServing> Start(boost::asio::any_io_executor ex,
                                            std::shared_ptr<const tv::http::Router> router,
                                            tv::http::ServerOptions options, SSL_CTX* tls = nullptr);

  // Hands the connection to the server; closes it when the plugin is closed.
  boost::asio::awaitable<void> Put(std::shared_ptr<util::net::Conn> conn);
  // Closes the server (the connections it serves) and the listener.
  void Close();

 private:
  boost::asio::awaitable<void> Accept();
  std::shared_ptr<Listener> l_;
  std::shared_ptr<tv::http::StreamServer> s_;
};

// The read-header limit of every plugin's HTTP server.
tv::http::ServerOptions PluginServerOptions();

}  // namespace tadmin::common::zel::pkg::plugin::client
