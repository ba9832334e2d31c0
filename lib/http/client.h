#pragma once
// An HTTP/1.1 client for the small JSON calls the programs make to their
// peers: one request per connection, one deadline for the whole exchange
// (name lookup and TLS handshake included). https checks the peer against
// the system's CA store (OpenSSL's default paths, so SSL_CERT_FILE counts)
// and its certificate against the URL's host; TLS 1.2 at least.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/http/headers.h"

namespace tv::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;        // "http[s]://host[:port]/path[?query]", sent as written
  Headers headers;        // Host, Content-Length and Connection are the client's
  std::string body;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::size_t body_limit = 8 << 20;  // a longer answer body is an error
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Any answer with a readable body is a response, whatever its status. The
// error says what failed: "<METHOD> <url>: <reason>".
boost::asio::awaitable<std::expected<ClientResponse, std::string>> Fetch(ClientRequest request);

}  // namespace tv::http
