#pragma once
// The HTTP/1.1 server of server.h serving connections that are made inside
// the process (streams handed over by another part of the program) rather
// than accepted from a socket. Time limits close the stream.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/http/server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tv::http {

// One read and one write may be in progress at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor GetExecutor() = 0;
  // At least one byte; 0 at the end of the stream; the error text otherwise.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> ReadSome(std::span<std::byte> buf) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> Write(std::span<const std::byte> buf) = 0;
  // Ends pending and later reads and writes; safe to repeat.
  virtual void Close() = 0;
};

class StreamServer {
 public:
  // `tls`, when given, is owned by the server from then on: every
  // connection is served over TLS with it (of options.tls only the ALPN
  // list is used), and over HTTP/2 when the ALPN choice is "h2".
  static std::expected<std::shared_ptr<StreamServer>, std::string> New(std::shared_ptr<const Router> router,
                                                                       ServerOptions options,
                                                                       SSL_CTX* tls = nullptr);
  ~StreamServer();

  // Serves the connection on its executor until it ends; `remote_addr` is
  // what handlers see as the client's address. After Close the stream is
  // closed at once.
  void Serve(std::shared_ptr<ByteStream> conn, std::string remote_addr);
  // Closes every connection still served.
  void Close();

  struct Impl;

 private:
  explicit StreamServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tv::http
