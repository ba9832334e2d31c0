#pragma once
// The relay client's HTTP/1.1 client transport: one exchange per call over
// a kept-alive backend connection when an idle one is at hand (up to 100
// idle connections in all, each kept for 90 s), bodies streamed both ways.
// Shared() is the one the forward and plain reverse proxies and the health
// checks use; it takes an upstream proxy from HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY as they were at start and checks HTTPS peers. InsecureTLS()
// serves the reverse proxies towards HTTPS services: no upstream proxy,
// and it accepts whatever certificate the backend shows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/headers.h"
#include "lib/http/message.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tv::http {
class ByteStream;
}

namespace tadmin::common::zel::pkg::util::http {

struct Target {
  bool tls = false;
  std::string host;  // name or IP literal (no brackets)
  std::uint16_t port = 0;
};

// "host:port" of a URL authority or a localAddr; the port defaults by scheme.
errors::Result<Target> ParseTarget(std::string_view authority, bool tls);

struct OutRequest {
  std::string method;
  std::string target;  // origin form: path and query
  // Sent as they are (Host included, taken from the target when absent);
  // the transport frames the body itself.
  tv::http::Headers headers;
  std::shared_ptr<tv::http::BodyStream> body;  // none: no body
  std::optional<std::uint64_t> length;          // of `body`; unknown: sent chunked
};

struct InResponse {
  int status = 0;
  tv::http::Headers headers;
  // The body as the backend sends it; none when the answer has no body.
  // Reading it to its end gives the connection back for the next exchange;
  // letting it go earlier closes the connection.
  std::shared_ptr<tv::http::BodyStream> body;
  std::optional<std::uint64_t> length;
  // After a 101: the backend connection, and the bytes already read from it.
  std::shared_ptr<tv::http::ByteStream> upgraded;
  std::string upgraded_buffered;
};

// Upstream proxy settings as read from the environment.
struct ProxySettings {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy (ignored under CGI, REQUEST_METHOD set)
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
};
ProxySettings ProxySettingsFromEnvironment();
// The proxy ("host:port" and its credentials) a request to `target` goes
// through; none for localhost and loopback targets and those NO_PROXY names.
struct ProxyChoice {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." from the proxy URL's user and password
};
errors::Result<std::optional<ProxyChoice>> ProxyFor(const ProxySettings& settings, const Target& target);

class Transport {
 public:
  static Transport& Shared();
  static Transport& InsecureTLS();
  // A transport of its own (tests): peers checked or not, and the upstream
  // proxy settings, if any.
  static std::unique_ptr<Transport> Make(bool verify_peers, std::optional<ProxySettings> proxy);

  // Errors read as Go's transport words them, e.g.
  // "dial tcp 127.0.0.1:1: connect: Connection refused".
  boost::asio::awaitable<errors::Result<InResponse>> RoundTrip(Target target, OutRequest req);

  // Idle connections kept now (for tests).
  std::size_t IdleCount() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tadmin::common::zel::pkg::util::http
