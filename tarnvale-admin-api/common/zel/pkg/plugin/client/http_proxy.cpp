// HTTP forward proxy: CONNECT tunnels and plain requests for absolute URLs.
// A CONNECT seen in the first bytes of a work connection is served on the
// raw stream; everything else goes to the plugin's HTTP server.
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/async/contain.h"
#include "lib/digest/digest.h"
#include "lib/http/raw_connection.h"
#include "lib/http/stream_server.h"
#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dial.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/http_serving.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/stream_adapter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/transport.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/constant_time.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace v1 = config::v1;
using namespace std::chrono_literals;

namespace {

// The head carries no length or body. Whatever follows the blank line already belongs to the
// tunnel.
constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 OK\r\n\r\n";

// as_tuple turns a cancelled wait into an ordinary return instead of an exception.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A plain function that passes on the stream's awaitable, so the text must stay valid until the
// write has been awaited. The callers here pass string literals.
asio::awaitable<errors::Result<void>> WriteText(AsyncStream& s, std::string_view text) {
  return s.Write(std::as_bytes(std::span(text.data(), text.size())));
}

// Host and port of a CONNECT target ("host:port", "[v6]:port").
std::optional<std::pair<std::string, std::uint16_t>> SplitTarget(std::string_view target) {
  auto b = util::http::ParseTarget(target, false);
  // The colon test demands an explicit port: "example.com" gives nullopt whatever ParseTarget
  // makes of it, because a tunnel has no scheme to take a default port from.
  if (!b || target.find(':') == std::string_view::npos) return std::nullopt;
  return std::pair{b->host, b->port};
}

// A connection enters through Handle and takes one of two routes: RawConnect on the bare stream,
// or serving_, whose requests come back through ServeHTTP. Both routes check the credentials with
// Auth before dialling anywhere.
class HTTPProxy final : public Plugin {
 public:
  HTTPProxy(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  // The server's requests hold the plugin only while they run.
  void Start(asio::any_io_executor ex) {
    // weak_from_this works only once a shared_ptr owns the object, which is why this isn't done in
    // the constructor.
    auto router = RouterTo(weak_from_this(), &HTTPProxy::ServeHTTP);
    auto options = PluginServerOptions();
    // Forward passes the request body on to the backend as a stream, so the server must not
    // collect it first.
    options.stream_request_bodies = true;
    serving_ = HTTPServing::Start(ex, std::move(router), options);
  }

  errors::Result<void> Close() override {
    serving_->Close();
    return {};
  }
  std::string Name() const override { return std::string(v1::kPluginHTTPProxy); }

  asio::awaitable<void> Handle(xlog::Context, std::shared_ptr<AsyncStream> conn, std::shared_ptr<net::Conn> real_conn,
                               ExtraInfo) override {
    // Keeps the plugin alive across the suspensions below, a whole tunnel included, even if its
    // owner lets go of it meanwhile.
    auto self = shared_from_this();
    std::shared_ptr<net::Conn> wrapped = net::WrapReadWriteCloserToConn(conn, real_conn.get());
    // Seven bytes is the length of "CONNECT". One read may bring fewer, say "CON"; the comparison
    // then fails and the connection goes to the HTTP server, where ConnectOnServer handles the
    // same method.
    std::array<char, 7> peek{};
    auto n = co_await wrapped->ReadSome(std::as_writable_bytes(std::span(peek)));
    if (!n) {
      wrapped->Close();
      co_return;
    }
    std::string first(peek.data(), *n);
    // Puts the peeked bytes back in front, so that either route parses the request from its first
    // byte.
    auto replayed = Replay(wrapped, first);
    if (tv::text::Upper(first) == "CONNECT") {
      co_await RawConnect(replayed);
      co_return;
    }
    co_await serving_->Put(replayed);
  }

 private:
  // Proxy-Authorization: "<any word> <base64 of user:password>".
  asio::awaitable<bool> Auth(std::string header) const {
    // Authentication is off only when both are empty. With just one of them set, a header is still
    // required.
    if (user_.empty() && password_.empty()) co_return true;
    auto blank = header.find(' ');
    if (blank == std::string_view::npos) co_return false;
    auto decoded = tv::digest::Base64Decode(std::string_view(header).substr(blank + 1));
    if (!decoded) co_return false;
    // Splits at the first colon, so a password may contain colons: "bob:a:b" is user "bob" with
    // password "a:b".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) co_return false;
    // Both halves are compared before either result is used, so the time taken doesn't tell which
    // of them was wrong.
    bool user_ok = util::util::ConstantTimeEqString(decoded->substr(0, colon), user_);
    bool pass_ok = util::util::ConstantTimeEqString(decoded->substr(colon + 1), password_);
    if (user_ok && pass_ok) co_return true;
    // Slows down repeated guessing. A missing or malformed header is refused above without this
    // delay.
    co_await Sleep(200ms);
    co_return false;
  }

  asio::awaitable<void> RawConnect(std::shared_ptr<net::Conn> conn) {
    transport::StreamAdapter adapter(conn);
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    // 1 MiB, the same head limit that PluginServerOptions gives the HTTP server, so both routes
    // accept heads of the same size.
    parser.header_limit(1 << 20);
    auto [ec, used] = co_await bhttp::async_read_header(adapter, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      conn->Close();
      co_return;
    }
    const auto& req = parser.get();
    bool authed = co_await Auth(std::string(req[bhttp::field::proxy_authorization]));
    if (!authed) {
      co_await WriteText(*conn,
                         "HTTP/1.1 407 Not authorized\r\nContent-Length: 0\r\nConnection: close\r\n"
                         "Proxy-Authenticate: Basic\r\n\r\n");
      conn->Close();
      co_return;
    }
    auto target = SplitTarget(std::string_view(req.target()));
    std::shared_ptr<util::net::TcpConn> remote;
    // A target that can't be split and a failed dial both leave remote empty and share the 400
    // answer below.
    if (target) {
      auto d = co_await util::net::DialTCP(target->first, target->second);
      if (d) remote = *d;
    }
    if (!remote) {
      co_await WriteText(*conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      conn->Close();
      co_return;
    }
    // The parser may have read past the head, for instance when the client sends its TLS hello
    // without waiting. Those bytes sit in buffer and would be lost to the tunnel if they weren't
    // replayed.
    auto data = buffer.data();
    auto client = Replay(conn, std::string(static_cast<const char*>(data.data()), data.size()));
    // Sent only after the dial has succeeded, because after a 200 the client treats everything it
    // reads as coming from the target.
    auto wrote = co_await WriteText(*client, kTunnelEstablished);
    if (!wrote) {
      client->Close();
      remote->Close();
      co_return;
    }
    // Awaited here, so Handle lasts as long as the tunnel does.
    co_await util::stream::Join(remote, client);
  }

  asio::awaitable<void> ServeHTTP(tv::http::Context& c) {
    // Runs for each request, so a later request on a kept-open connection needs the header as
    // well.
    bool authed = co_await Auth(std::string(c.req.headers.Get("Proxy-Authorization")));
    if (!authed) {
      c.res.status = 407;
      c.res.headers.Set("Proxy-Authenticate", "Basic");
      co_return;
    }
    if (c.req.method == "CONNECT") {
      co_await ConnectOnServer(c);
      co_return;
    }
    co_await Forward(c);
  }

  asio::awaitable<void> ConnectOnServer(tv::http::Context& c) {
    auto target = SplitTarget(c.req.target);
    c.res.status = 0;  // taken over with nothing written
    auto raw = co_await c.TakeOver();
    // Without a stream there is nothing to write to directly, so the status goes back from 0 to
    // one the server sends itself.
    if (!raw || !(*raw)->stream) {
      c.res.status = 500;
      co_return;
    }
    // Bytes the server had already read beyond the request head come first, as in RawConnect.
    auto client = FromByteStream((*raw)->stream, std::move((*raw)->buffered));
    std::shared_ptr<util::net::TcpConn> remote;
    if (target) {
      auto d = co_await util::net::DialTCP(target->first, target->second);
      if (d) remote = *d;
    }
    if (!remote) {
      // After the takeover the server no longer writes answers, so this one is spelled out whole.
      // The length of 7 is "Failed" plus its newline.
      co_await WriteText(*client,
                         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Content-Length: 7\r\n\r\nFailed\n");
      client->Close();
      co_return;
    }
    auto wrote = co_await WriteText(*client, kTunnelEstablished);
    if (!wrote) {
      client->Close();
      remote->Close();
      co_return;
    }
    // Spawned and not awaited, so the server's handler can return while the tunnel runs. Join is
    // given shared pointers, which keep both ends alive.
    asio::co_spawn(client->GetExecutor(), util::stream::Join(remote, client),
                   tv::async::LogFailure("http_proxy: tunnel"));
  }

  asio::awaitable<void> Forward(tv::http::Context& c) {
    auto& req = c.req;
    auto fail = [&](std::string text) {
      c.res.status = 500;
      c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      c.res.headers.Set("X-Content-Type-Options", "nosniff");
      c.res.body = std::move(text) + "\n";
    };
    std::string_view url = req.target;
    bool tls = url.starts_with("https://");
    // A proxy request names a full URL. A plain path such as "/index.html" has no scheme and ends
    // here.
    if (!tls && !url.starts_with("http://")) {
      fail("unsupported protocol scheme \"\"");
      co_return;
    }
    url.remove_prefix(tls ? 8 : 7);
    auto slash = url.find_first_of("/?");
    auto authority = url.substr(0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (target.starts_with('?')) target.insert(target.begin(), '/');
    auto backend = util::http::ParseTarget(authority, tls);
    if (!backend) {
      fail(backend.error().What());
      co_return;
    }
    util::http::OutRequest out{
        .method = req.method, .target = target, .headers = req.headers, .body = req.body_stream, .length = req.body_length};
    // These fields concern just the connection between client and proxy, or hold the proxy's own
    // credentials, and must not reach the backend. Content-Length goes too, since the body's
    // length travels in out.length.
    for (auto h : {"Proxy-Connection", "Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                   "Transfer-Encoding", "Upgrade", "Content-Length"}) {
      out.headers.Del(h);
    }
    if (!out.headers.Has("Host")) out.headers.Set("Host", authority);
    auto res = co_await util::http::Transport::Shared().RoundTrip(*backend, std::move(out));
    if (!res) {
      fail(res.error().What());
      co_return;
    }
    for (const auto& f : res->headers.Fields()) {
      if (tv::http::EqualsIgnoreCase(f.name, "Content-Length") ||
          tv::http::EqualsIgnoreCase(f.name, "Transfer-Encoding") ||
          tv::http::EqualsIgnoreCase(f.name, "Connection")) {
        continue;  // the server frames the answer itself
      }
      c.res.headers.Add(f.name, f.value);
    }
    c.res.status = res->status;
    // The body is passed on as a stream and not read here, so a large answer needn't fit in
    // memory.
    c.res.stream = std::move(res->body);
    c.res.stream_length = res->length;
  }

  std::string user_;
  std::string password_;
  // Set by Start. Handle and Close use it without a check, so Start has to come first.
  std::shared_ptr<HTTPServing> serving_;
};

}  // namespace

errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor ex, const v1::HTTPProxyPluginOptions& o) {
  auto p = std::make_shared<HTTPProxy>(o.HTTPUser, o.HTTPPassword);
  // Must follow make_shared, as Start takes a weak reference to the plugin.
  p->Start(ex);
  return p;
}

}  // namespace tadmin::common::zel::pkg::plugin::client
