#pragma once
// HTTP/1.1 server, plain or TLS, one coroutine per connection: read a
// request (with a time limit), run the router, write the answer. Answer
// headers go out sorted by name in byte order, with the names exactly as the
// handler set them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/connection_table.h"

namespace boost::asio {
class io_context;
}
typedef struct ssl_st SSL;

namespace tv::http {

class Router;

struct TlsOptions {
  std::string cipher_list;        // TLS 1.2 suites (OpenSSL names), preferred first
  std::string ciphersuites;       // TLS 1.3 suites
  std::vector<std::string> alpn;  // protocols spoken, preferred first; no overlap fails the handshake
  // Installs the certificate for a handshake once the client hello is in;
  // `server_name` is the hello's SNI (may be empty). False fails that handshake.
  std::function<bool(SSL* ssl, std::string_view server_name)> select_certificate;
};

// A time limit of 0 means none.
struct ServerOptions {
  std::chrono::seconds idle_timeout{100};   // waiting for the first byte of a request
  std::chrono::seconds read_timeout{100};   // a whole request, from its first byte
  // Each write of an answer: one that makes no progress for this long ends
  // the connection, with a line. A slow reader thus costs only its own
  // connection, and an answer of any size goes out at any steady pace.
  std::chrono::seconds write_timeout{100};
  // From the accept to the end of the TLS handshake.
  std::chrono::seconds handshake_timeout{100};
  // Connections before the end of their TLS handshake, and open ones after
  // it (ConnectionTable); the source is the PROXY header's when there is one.
  // A StreamServer's connections are bounded by whoever hands them over.
  ConnectionLimits handshake_limits;
  ConnectionLimits connection_limits{.per_source = 256, .total = 4096};
  // Accept an optional PROXY v1/v2 header in front of each connection.
  bool proxy_protocol = false;
  std::chrono::seconds proxy_header_timeout{30};
  // Request limits: a head over `header_limit` or with a header line over
  // `line_limit` is answered 431, a request line over `line_limit` 400, a
  // body over `body_limit` 413 (a route may set its own, RouteSettings::BodyLimit);
  // the connection is then closed.
  std::size_t header_limit = 16 << 10;
  std::size_t line_limit = 8 << 10;
  std::size_t body_limit = 1 << 20;
  // The bytes that request bodies held in memory may take together, over
  // all connections of the server (BodyBudget); 0: no limit.
  std::size_t body_budget = 256 << 20;
  // Hand every request body to the handler unread (Request::body_stream),
  // without a size or time limit; for proxies that pass bodies on.
  bool stream_request_bodies = false;
  std::optional<TlsOptions> tls;  // absent: plain HTTP
};

class Server {
 public:
  // Binds and listens on "host:port"; ":port" means every interface.
  static std::expected<std::unique_ptr<Server>, std::string> Listen(
      boost::asio::io_context& io, std::string_view address, std::shared_ptr<const Router> router,
      ServerOptions options);
  ~Server();

  uint16_t Port() const;
  // Accepts connections until the listener fails; `on_error` then gets the error text.
  void Start(std::function<void(std::string)> on_error);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tv::http
