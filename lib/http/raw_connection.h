#pragma once
// The connection a handler takes over (Context::TakeOver), e.g. after a
// CONNECT: the stream, and the bytes the client sent behind the request head
// that the server had already read. No time limit of the server applies any more.
// The stream's executor is the connection's strand: tasks spawned on it
// (a reader and a writer, say) never run at the same time.
#include <memory>
#include <string>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tv::http {

class ByteStream;  // lib/http/stream_server.h

class RawConnection {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
  using PlainStream = boost::beast::tcp_stream;

  std::shared_ptr<TlsStream> tls;      // set on a TLS server
  std::shared_ptr<PlainStream> plain;  // set on a plain server
  std::shared_ptr<ByteStream> stream;  // set on a StreamServer, plain or TLS
  std::string buffered;                // read these before reading the stream
  std::string remote_addr;
};

}  // namespace tv::http
