/*
 * Runs an HTTP server on connections that are handed in rather than accepted from a port. Put
 * queues a connection in an internal listener, the Accept loop takes it out, and the server serves
 * it through an adapter to its own stream type. A second adapter leads back from that type, for
 * handlers that take a connection over. Replay puts bytes that were already read in front of a
 * stream, so the next reader sees the data from its start. Closing an HTTPServing shuts both the
 * server and the listener.
 */
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/http_serving.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "lib/async/contain.h"
#include "lib/http/stream_server.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace errors = util::errors;
using util::stream::AsyncStream;

namespace {

// Bytes to hand out before those of the stream.
class Prefix {
 public:
  explicit Prefix(std::string data) : data_(std::move(data)) {}
  // How many bytes went into buf; 0 once the prefix is used up.
  std::size_t Take(std::span<std::byte> buf) {
    // off_ never passes the end of data_, so the subtraction can't wrap. With a 7-byte prefix and
    // a 4-byte buffer, successive calls return 4, 3 and then 0.
    std::size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t off_ = 0;
};

// Reads drain the prefix before touching the stream, and one read never mixes the two, so it may
// return less than the buffer holds. Writes and Close go straight through.
template <class Base>
class Prefixed final : public Base {
 public:
  Prefixed(std::shared_ptr<Base> s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // Has to come before Take, where a result of 0 means that the prefix is used up. An empty
    // buffer would otherwise start a read on the stream.
    if (buf.empty()) co_return 0;
    if (auto n = prefix_.Take(buf)) co_return n;
    co_return co_await s_->ReadSome(buf);
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<Base> s_;
  Prefix prefix_;
};

// A replaying connection keeps the addresses of the one it wraps.
class ReplayConn final : public util::net::Conn {
 public:
  // The same connection is held twice: c_ answers for the addresses, and s_ carries the bytes with
  // the prefix in front.
  ReplayConn(std::shared_ptr<util::net::Conn> c, std::string prefix)
      : c_(c), s_(std::make_shared<Prefixed<AsyncStream>>(c, std::move(prefix))) {}
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override { return s_->ReadSome(buf); }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  void Close() override { s_->Close(); }
  util::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  util::net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<util::net::Conn> c_;
  std::shared_ptr<AsyncStream> s_;
};

// The relay's stream as lib/http's.
class ToByteStream final : public tv::http::ByteStream {
 public:
  explicit ToByteStream(std::shared_ptr<AsyncStream> s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<std::expected<std::size_t, std::string>> ReadSome(std::span<std::byte> buf) override {
    auto r = co_await s_->ReadSome(buf);
    if (r) co_return *r;
    // The two interfaces mark the end of a stream differently: AsyncStream with an Eof error,
    // ByteStream with a successful read of 0 bytes. Other errors cross over as their text.
    if (r.error().IsEof()) co_return 0;
    co_return std::unexpected(r.error().What());
  }
  asio::awaitable<std::expected<void, std::string>> Write(std::span<const std::byte> buf) override {
    auto r = co_await s_->Write(buf);
    if (!r) co_return std::unexpected(r.error().What());
    co_return std::expected<void, std::string>{};
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<AsyncStream> s_;
};

// The reverse of ToByteStream, used once a handler has taken a connection over from the server.
class FromByte final : public AsyncStream {
 public:
  explicit FromByte(std::shared_ptr<tv::http::ByteStream> s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // Answered here because a 0 coming back from the stream is turned into Eof below, and an empty
    // buffer doesn't mean the stream has ended.
    if (buf.empty()) co_return 0;
    auto r = co_await s_->ReadSome(buf);
    if (!r) co_return errors::Fail(r.error());
    if (*r == 0) co_return errors::Fail(errors::Eof());
    co_return *r;
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    auto r = co_await s_->Write(buf);
    if (!r) co_return errors::Fail(r.error());
    co_return errors::Result<void>{};
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<tv::http::ByteStream> s_;
};

}  // namespace

std::shared_ptr<util::net::Conn> Replay(std::shared_ptr<util::net::Conn> conn, std::string prefix) {
  // With nothing to replay the caller gets its own connection back, so no wrapper is added to
  // later reads.
  if (prefix.empty()) return conn;
  return std::make_shared<ReplayConn>(std::move(conn), std::move(prefix));
}

// For streams without addresses. The Conn overload above keeps LocalAddr and RemoteAddr available.
std::shared_ptr<AsyncStream> Replay(std::shared_ptr<AsyncStream> s, std::string prefix) {
  if (prefix.empty()) return s;
  return std::make_shared<Prefixed<AsyncStream>>(std::move(s), std::move(prefix));
}

std::shared_ptr<AsyncStream> FromByteStream(std::shared_ptr<tv::http::ByteStream> s, std::string buffered) {
  return Replay(std::make_shared<FromByte>(std::move(s)), std::move(buffered));
}

tv::http::ServerOptions PluginServerOptions() {
  tv::http::ServerOptions o;
  // Slow clients may not hold a connection open for ever before their
  // request head is in; nothing limits a request or an answer once it runs.
  o.idle_timeout = std::chrono::seconds(60);
  o.read_timeout = std::chrono::seconds(60);
  o.write_timeout = std::chrono::seconds(0);
  o.handshake_timeout = std::chrono::seconds(60);
  // 64 MiB for a body, then 1 MiB each for the whole head and for a single line.
  o.body_limit = 64 << 20;
  o.header_limit = 1 << 20;
  o.line_limit = 1 << 20;
  return o;
}

std::shared_ptr<HTTPServing> HTTPServing::Start(asio::any_io_executor ex, std::shared_ptr<const tv::http::Router> router,
                                                tv::http::ServerOptions options, SSL_CTX* tls) {
  auto s = std::make_shared<HTTPServing>();
  // The listener and the server must both be in place before Accept is spawned, since that loop
  // copies the two pointers when it starts.
  s->l_ = NewProxyListener(ex);
  s->s_ = *tv::http::StreamServer::New(std::move(router), std::move(options), tls);
  asio::co_spawn(ex, s->Accept(), tv::async::LogFailure("plugin: http server"));
  return s;
}

asio::awaitable<void> HTTPServing::Accept() {
  // Holds the server, not the plugin: Close ends this loop.
  auto l = l_;
  auto server = s_;
  while (true) {
    auto c = co_await l->Accept();
    // A failed accept is taken as the end of the listener, so the loop stops and doesn't try
    // again.
    if (!c) co_return;
    // The address has to be read first, because the next line moves the connection away.
    auto remote = (*c)->RemoteAddr().text;
    server->Serve(std::make_shared<ToByteStream>(std::move(*c)), std::move(remote));
  }
}

asio::awaitable<void> HTTPServing::Put(std::shared_ptr<util::net::Conn> conn) {
  auto r = co_await l_->PutConn(conn);
  // A connection the listener refuses will not be served by anyone, so it is closed here and its
  // peer isn't left waiting.
  if (!r) conn->Close();
}

void HTTPServing::Close() {
  s_->Close();
  l_->Close();
}

}  // namespace tadmin::common::zel::pkg::plugin::client
