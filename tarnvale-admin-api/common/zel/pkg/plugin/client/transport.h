#pragma once
// The HTTP/1.1 client side of the plugins: one exchange with a backend per
// call, over TCP or over TLS that accepts whatever certificate the backend
// shows (the reverse proxies towards HTTPS services).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/http/headers.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::plugin::client {

struct Backend {
  bool tls = false;
  std::string host;  // name or IP literal (no brackets)
  std::uint16_t port = 0;
};

struct OutRequest {
  std::string method;
  std::string target;  // origin form: path and query
  tv::http::Headers headers;
  std::string body;
};

struct InResponse {
  int status = 0;
  std::string reason;
  tv::http::Headers headers;
  std::string body;
  // After a 101: the backend connection, to be joined with the client.
  std::shared_ptr<util::stream::AsyncStream> upgraded;
};

// "host:port" of a URL authority or a localAddr; the port defaults by scheme.
util::errors::Result<Backend> ParseBackend(std::string_view authority, bool tls);

// Errors read as Go's transport words them, e.g.
// "dial tcp 127.0.0.1:1: connect: Connection refused".
boost::asio::awaitable<util::errors::Result<InResponse>> RoundTrip(Backend backend, OutRequest req);

}  // namespace tadmin::common::zel::pkg::plugin::client
