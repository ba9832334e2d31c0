#pragma once
// HTTP/2 on a connection whose TLS handshake chose "h2": every request
// stream runs the router; answers go out whole. Used by StreamServer.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tv::http {

class ByteStream;
class Router;
struct ServerOptions;

// Serves until the connection ends; `conn` is the decrypted stream.
boost::asio::awaitable<void> ServeH2(std::shared_ptr<const Router> router, const ServerOptions& options,
                                     std::shared_ptr<ByteStream> conn, std::string remote_addr,
                                     std::string server_name);

}  // namespace tv::http
