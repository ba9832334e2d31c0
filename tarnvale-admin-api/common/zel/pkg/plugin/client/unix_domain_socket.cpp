// Forwards each work connection to a local Unix stream socket, behind the
// PROXY header when the proxy made one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace v1 = config::v1;
using unix_socket = asio::local::stream_protocol::socket;

namespace {

// Gives a connected Unix socket the AsyncStream interface, so that Join can treat it like the work
// connection on the other side.
class UnixStream final : public AsyncStream {
 public:
  explicit UnixStream(unix_socket s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override { return s_.get_executor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // An empty buffer returns 0 without touching the socket, which keeps a zero count apart from
    // the end of the stream.
    if (buf.empty()) co_return 0;
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    // The end of the stream gets its own error value, so callers can tell an orderly end from a
    // failure.
    if (ec == asio::error::eof) co_return errors::Fail(errors::Eof());
    if (ec) co_return errors::Fail(ec.message());
    co_return n;
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    // async_write completes once the whole buffer is sent or an error occurs, so success needs no
    // count.
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::Fail(ec.message());
    co_return errors::Result<void>{};
  }
  void Close() override {
    // The error_code overload keeps Close from throwing; its result is dropped.
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  unix_socket s_;
};

class UnixDomainSocketPlugin final : public Plugin {
 public:
  explicit UnixDomainSocketPlugin(std::string path) : path_(std::move(path)) {}

  errors::Result<void> Close() override { return {}; }
  std::string Name() const override { return std::string(v1::kPluginUnixDomainSocket); }

  asio::awaitable<void> Handle(xlog::Context ctx, std::shared_ptr<AsyncStream> conn, std::shared_ptr<net::Conn>,
                               ExtraInfo extra) override {
    // Keeps the plugin, and with it path_, alive while the coroutine is suspended.
    auto self = shared_from_this();
    // Uses the work connection's executor, so both ends of the join run on the same one.
    unix_socket sock(conn->GetExecutor());
    auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(path_),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) {
      xlog::FromContextSafe(ctx)->Warnf("dial to uds {} error: dial unix {}: connect: {}", path_, path_, ec.message());
      conn->Close();
      co_return;
    }
    auto local = std::make_shared<UnixStream>(std::move(sock));
    // Written in full before Join starts, so the user's bytes cannot overtake the header. If the
    // write fails, both ends are closed here because Join will not run.
    if (extra.ProxyProtocolHeader) {
      auto w = co_await local->Write(std::as_bytes(std::span(*extra.ProxyProtocolHeader)));
      if (!w) {
        local->Close();
        conn->Close();
        co_return;
      }
    }
    co_await util::stream::Join(local, conn);
  }

 private:
  std::string path_;
};

}  // namespace

// The executor goes unused: Handle takes the one of the connection it is given.
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor,
                                                     const v1::UnixDomainSocketPluginOptions& o) {
  return std::make_shared<UnixDomainSocketPlugin>(o.UnixPath);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
