// The four HTTP reverse proxies (plain or TLS towards the user, plain or
// TLS towards localAddr) and tls2raw, which ends TLS in front of a plain
// TCP service.
#include <openssl/ssl.h>

#include <atomic>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/answer.h"
#include "lib/http/clean_path.h"
#include "lib/http/raw_connection.h"
#include "lib/http/stream_server.h"
#include "lib/text/trim.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dial.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/http_serving.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/stream_adapter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/canonical_host.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/transport.h"
#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace v1 = config::v1;
using namespace std::chrono_literals;

namespace {

// The first half of a name is the side towards the user, the second the side towards localAddr.
enum class Kind { kHTTP2HTTP, kHTTP2HTTPS, kHTTPS2HTTP, kHTTPS2HTTPS };

// kHTTPS2HTTP, for example, is true here and false in TLSTowardsBackend, so it takes TLS from the
// user and dials plain.
bool TLSTowardsUser(Kind k) { return k == Kind::kHTTPS2HTTP || k == Kind::kHTTPS2HTTPS; }
bool TLSTowardsBackend(Kind k) { return k == Kind::kHTTP2HTTPS || k == Kind::kHTTPS2HTTPS; }

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kHTTP2HTTP: return v1::kPluginHTTP2HTTP;
    case Kind::kHTTP2HTTPS: return v1::kPluginHTTP2HTTPS;
    case Kind::kHTTPS2HTTP: return v1::kPluginHTTPS2HTTP;
    case Kind::kHTTPS2HTTPS: return v1::kPluginHTTPS2HTTPS;
  }
  // Reached for a value outside the enumerators; the switch has no default.
  return {};
}

struct ReverseOptions {
  std::string local_addr;
  std::string host_header_rewrite;
  std::map<std::string, std::string> set_headers;
};

// The hop-by-hop fields of one message, the ones Connection names first.
void RemoveHopByHop(tv::http::Headers& h, bool keep_te_trailers) {
  // The names are copied into strings before anything is deleted, because the list they come from
  // is a header of h itself.
  std::vector<std::string> named;
  for (auto v : h.Values("Connection")) {
    std::string_view list = v;
    while (!list.empty()) {
      // For "close, X-A" the comma is at 5: "close" is taken, then " X-A" is trimmed to "X-A", and
      // the missing second comma ends the loop.
      auto comma = list.find(',');
      auto item = tv::text::Trim(list.substr(0, comma), " ");
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  for (const auto& n : named) h.Del(n);
  bool te_trailers = keep_te_trailers && tv::http::HasToken(h.Get("TE"), "trailers");
  for (auto n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE",
                 "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Del(n);
  }
  if (te_trailers) h.Set("Te", "trailers");
}

// A query with the pairs that do not parse left out (bad escapes, ';').
std::string CleanQuery(const std::string& query) {
  std::vector<std::string_view> kept;
  bool dropped = false;
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    std::string ignored;
    // Decoding serves as a test here and its output is thrown away; pairs that pass go on in their
    // escaped form.
    if (pair.find(';') != std::string_view::npos || !tv::http::PercentDecode(pair, ignored)) {
      dropped = true;
    } else if (!pair.empty()) {
      kept.push_back(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // A query with nothing to drop is returned as it came, empty pairs included. Otherwise it is
  // rebuilt: "a=1&b=%zz&c=2" becomes "a=1&c=2".
  if (!dropped) return query;
  std::string out;
  for (auto p : kept) {
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

// The IP of "ip:port" / "[v6]:port"; empty when there is none.
std::string ClientIP(std::string_view remote) {
  auto hp = util::http::SplitHostPort(remote);
  if (!hp) return {};
  return hp->first;
}

class ReverseProxy final : public Plugin {
 public:
  ReverseProxy(Kind kind, ReverseOptions opts) : kind_(kind), opts_(std::move(opts)) {}

  // Must run after make_shared has returned, since weak_from_this is empty inside the constructor.
  // A local address that does not parse is no failure here: the text is kept and Serve answers
  // requests with 502.
  errors::Result<void> Start(asio::any_io_executor ex, SSL_CTX* tls, bool http2) {
    auto backend = util::http::ParseTarget(opts_.local_addr, TLSTowardsBackend(kind_));
    if (backend) backend_ = *backend;
    else backend_error_ = backend.error().What();
    // The router gets a weak pointer because the plugin owns the server that uses the router; a
    // shared one would make a cycle and keep the plugin alive.
    auto router = RouterTo(weak_from_this(), &ReverseProxy::Serve);
    auto options = PluginServerOptions();
    // Serve passes the body on as a stream through in.body_stream, so it need not be collected
    // first.
    options.stream_request_bodies = true;
    if (tls) {
      options.tls.emplace();
      // The order is the preference: h2 first, with HTTP/1.1 left for clients that do not speak
      // it.
      options.tls->alpn = http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
    }
    serving_ = HTTPServing::Start(ex, std::move(router), options, tls);
    return {};
  }

  errors::Result<void> Close() override {
    if (serving_) serving_->Close();
    return {};
  }
  std::string Name() const override { return std::string(KindName(kind_)); }

  asio::awaitable<void> Handle(xlog::Context ctx, std::shared_ptr<AsyncStream> conn, std::shared_ptr<net::Conn> real_conn,
                               ExtraInfo extra) override {
    auto self = shared_from_this();
    // Connections share this logger and may run at the same time, hence the atomic. The latest one
    // replaces it, so an error may be logged under a newer connection's prefix.
    log_.store(xlog::FromContextSafe(ctx));
    auto wrapped = net::WrapReadWriteCloserToConn(conn, real_conn.get());
    // Serve adds the client's IP to X-Forwarded-For for the TLS kinds alone, so they are the ones
    // that need the user's address in place of the work connection's.
    if (TLSTowardsUser(kind_) && extra.SrcAddr) wrapped->SetRemoteAddr(*extra.SrcAddr);
    co_await serving_->Put(wrapped);
  }

 private:
  asio::awaitable<void> Serve(tv::http::Context& c) {
    auto& in = c.req;
    if (TLSTowardsUser(kind_) && in.tls) {
      auto name = util::http::CanonicalHost(in.tls_server_name);
      auto host = util::http::CanonicalHost(in.headers.Get("Host"));
      std::string n = name ? *name : "";
      std::string h = host ? *host : "";
      // The host asked for in the handshake must match the Host header: "a.test" in TLS with
      // "b.test" in Host gives 421. A client that sent no server name, or one that does not parse,
      // passes. A Host that does not parse counts as empty and fails against a given name.
      if (!n.empty() && n != h) {
        c.res.status = 421;
        co_return;
      }
    }
    util::http::OutRequest out;
    out.method = in.method;
    std::string query = CleanQuery(in.query);
    // An empty path becomes "/", so the query "a=1" alone gives "/?a=1". The '?' is tested on the
    // cleaned query, so none is left behind when all its pairs were dropped.
    out.target = (in.raw_path.empty() ? std::string("/") : in.raw_path) + (query.empty() ? "" : "?" + query);
    out.headers = in.headers;
    out.body = in.body_stream;
    out.length = in.body_length;
    // Both headers are needed for an upgrade. The protocol is kept in upgrade_to, as it is sent on
    // below and later compared with the backend's answer.
    const bool upgrade = tv::http::HasToken(in.headers.Get("Connection"), "upgrade") && in.headers.Has("Upgrade");
    const std::string upgrade_to(in.headers.Get("Upgrade"));
    RemoveHopByHop(out.headers, true);
    // The length travels in out.length, next to the body stream.
    out.headers.Del("Content-Length");
    // RemoveHopByHop has just deleted both fields, so a wanted upgrade has to be written back with
    // Connection reduced to that one token.
    if (upgrade) {
      out.headers.Set("Connection", "Upgrade");
      out.headers.Set("Upgrade", upgrade_to);
    }
    // What the user sent is cleared for all kinds first; the switch then restores or rebuilds
    // fields from in.headers, which is still untouched. Plain HTTP to HTTP gets none of them back.
    for (auto n : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.headers.Del(n);
    switch (kind_) {
      case Kind::kHTTP2HTTP:
        break;
      case Kind::kHTTP2HTTPS:
        // Copied value by value, without adding this hop.
        for (auto n : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
          for (auto v : in.headers.Values(n)) out.headers.Add(n, v);
        break;
      case Kind::kHTTPS2HTTP:
      case Kind::kHTTPS2HTTPS: {
        std::string ip = ClientIP(in.remote_addr);
        // Repeated headers are folded into one list with the client last: values "A" and "B" from
        // client C give "A, B, C". Without a client IP the header stays deleted.
        if (!ip.empty()) {
          std::string xff;
          for (auto v : in.headers.Values("X-Forwarded-For")) {
            if (!xff.empty()) xff += ", ";
            xff += v;
          }
          out.headers.Set("X-Forwarded-For", xff.empty() ? ip : xff + ", " + ip);
        }
        // Taken from the incoming request, so the backend still sees the original host when Host
        // is rewritten below.
        out.headers.Set("X-Forwarded-Host", in.headers.Get("Host"));
        out.headers.Set("X-Forwarded-Proto", "https");
        break;
      }
    }
    // The configured headers come last and replace what was set above, the rewritten Host and the
    // X-Forwarded fields included.
    if (!opts_.host_header_rewrite.empty()) out.headers.Set("Host", opts_.host_header_rewrite);
    for (const auto& [k, v] : opts_.set_headers) out.headers.Set(tv::http::CanonicalHeaderKey(k), v);

    // The parse error from Start surfaces here, once per request, and no dial is tried.
    if (!backend_) {
      ProxyError(c, backend_error_);
      co_return;
    }
    auto& transport = TLSTowardsBackend(kind_) ? util::http::Transport::InsecureTLS() : util::http::Transport::Shared();
    auto res = co_await transport.RoundTrip(*backend_, std::move(out));
    if (!res) {
      ProxyError(c, res.error().What());
      co_return;
    }
    if (res->status == 101) {
      // A switch is accepted only if the client asked for one and the protocol is the same apart
      // from case. With "websocket" requested and "other" answered, the backend stream is closed
      // and the client gets 502.
      if (!upgrade || !tv::http::EqualsIgnoreCase(res->headers.Get("Upgrade"), upgrade_to)) {
        res->upgraded->Close();
        ProxyError(c, fmt::format("backend tried to switch protocol {} when {} was requested",
                                  res->headers.Get("Upgrade"), upgrade_to));
        co_return;
      }
      c.res.status = 101;
      // The headers go back without hop-by-hop removal, since the client needs Connection and
      // Upgrade to complete the switch.
      c.res.headers = res->headers;
      auto raw = co_await c.TakeOver();
      // Without the client's stream there is nothing to join, and the backend's stream would stay
      // open unless closed here.
      if (!raw || !(*raw)->stream) {
        res->upgraded->Close();
        co_return;
      }
      // Bytes already read past the head on either side belong to the new protocol; they are
      // replayed in front of each stream so that none are lost.
      auto client = FromByteStream((*raw)->stream, std::move((*raw)->buffered));
      co_await util::stream::Join(client, FromByteStream(res->upgraded, std::move(res->upgraded_buffered)));
      co_return;
    }
    // From here on it is an ordinary answer. The connection fields concern the backend hop alone,
    // and the length goes in stream_length instead of the header.
    RemoveHopByHop(res->headers, false);
    res->headers.Del("Content-Length");
    c.res.status = res->status;
    c.res.headers = std::move(res->headers);
    // The body is handed over as a stream, so Serve returns before it has been copied to the
    // client.
    c.res.stream = std::move(res->body);
    c.res.stream_length = res->length;
  }

  // The cause goes to the log; the client sees a bare 502 with an empty body.
  void ProxyError(tv::http::Context& c, const std::string& err) {
    auto log = log_.load();
    // Null until the first Handle has stored a logger, then the general log is used.
    if (log) log->Warnf("http: proxy error: {}", err);
    else util::log::Warnf("http: proxy error: {}", err);
    c.res.status = 502;
    c.res.body.clear();
  }

  Kind kind_;
  ReverseOptions opts_;
  // Set by Start if the local address parses; otherwise empty, with the reason in backend_error_.
  // Neither changes after that.
  std::optional<util::http::Target> backend_;
  std::string backend_error_;
  // Null until Start has run, which is why Close tests it.
  std::shared_ptr<HTTPServing> serving_;
  // The proxy's prefixed logger, from the latest work connection.
  std::atomic<std::shared_ptr<xlog::Logger>> log_;
};

// The server context of the TLS kinds: the files, or a new self-signed pair.
errors::Result<SSL_CTX*> ServerContext(const std::string& crt, const std::string& key) {
  auto cfg = transport::NewServerTLSConfig(crt, key, "");
  if (!cfg) return errors::Fail(cfg.error());
  auto ctx = transport::MakeServerContext(*cfg);
  if (!ctx) return errors::Fail(ctx.error());
  // Ownership leaves the smart pointer here; NewReverse passes the raw context through Start to
  // HTTPServing, which owns it from then on.
  return ctx->release();
}

template <class Opts>
ReverseOptions CommonOptions(const Opts& o) {
  return {.local_addr = o.LocalAddr, .host_header_rewrite = o.HostHeaderRewrite, .set_headers = {o.RequestHeaders.Set.begin(), o.RequestHeaders.Set.end()}};
}

template <class Opts>
errors::Result<std::shared_ptr<Plugin>> NewReverse(Kind kind, asio::any_io_executor ex, const Opts& o) {
  SSL_CTX* tls = nullptr;
  bool http2 = false;
  // Decided at compile time by the options' type: those with a CrtPath get a server context, for
  // the others tls stays null and the server speaks plain HTTP.
  if constexpr (requires { o.CrtPath; }) {
    auto made = ServerContext(o.CrtPath, o.KeyPath);
    if (!made) return errors::Fail("gen TLS config error: " + made.error().What());
    tls = *made;
    // HTTP/2 is on unless the options turn it off.
    http2 = o.EnableHTTP2.value_or(true);
  }
  auto p = std::make_shared<ReverseProxy>(kind, CommonOptions(o));
  // The result is not looked at, as Start returns success on every path.
  p->Start(ex, tls, http2);
  return p;
}

// Unlike the reverse proxies, this plugin has no HTTP server: each Handle call does its own
// handshake, dial and join.
class TLS2RawPlugin final : public Plugin {
 public:
  TLS2RawPlugin(std::string local_addr, transport::SslCtxPtr ctx)
      : local_addr_(std::move(local_addr)), ctx_(ctx.release()) {}

  errors::Result<void> Close() override { return {}; }
  std::string Name() const override { return std::string(v1::kPluginTLS2Raw); }

  asio::awaitable<void> Handle(xlog::Context ctx, std::shared_ptr<AsyncStream> conn, std::shared_ptr<net::Conn> real_conn,
                               ExtraInfo) override {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    auto log = xlog::FromContextSafe(ctx);
    std::shared_ptr<AsyncStream> wrapped = net::WrapReadWriteCloserToConn(conn, real_conn.get());
    using Tls = ssl::stream<transport::StreamAdapter>;
    auto tls = std::make_shared<transport::AsioStream<Tls>>(Tls(transport::StreamAdapter(wrapped), ctx_));
    // A client that never finishes its hello may not hold the connection.
    asio::steady_timer timer(wrapped->GetExecutor(), 10s);
    // Whichever finishes first cancels the other; index 0 is the handshake and 1 the timer. With
    // as_tuple a failed handshake counts as finished. Had it thrown, the operator would have gone
    // on waiting for the timer and reported a timeout instead.
    auto shaken = co_await (tls->stream().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::string err;
    if (shaken.index() == 1) err = "i/o timeout";
    else if (auto [ec] = std::get<0>(shaken); ec) err = ec.message();
    if (!err.empty()) {
      log->Warnf("tls handshake error: {}", err);
      // No TLS session exists yet, so the stream below it is closed directly.
      wrapped->Close();
      co_return;
    }
    // Parsed and dialled after the handshake, so a client that fails it causes no connection to
    // the local service.
    auto backend = util::http::ParseTarget(local_addr_, false);
    std::shared_ptr<util::net::TcpConn> local;
    std::string dial_err;
    if (!backend) {
      dial_err = backend.error().What();
    } else {
      auto d = co_await util::net::DialTCP(backend->host, backend->port);
      if (d) local = *d;
      else dial_err = d.error().What();
    }
    if (!local) {
      log->Warnf("dial to local addr error: {}", dial_err);
      // The handshake is done by now, so the close goes through the TLS stream.
      tls->Close();
      co_return;
    }
    co_await util::stream::Join(tls, local);
  }

 private:
  std::string local_addr_;
  ssl::context ctx_;
};

}  // namespace

errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor ex, const v1::HTTP2HTTPPluginOptions& o) {
  return NewReverse(Kind::kHTTP2HTTP, ex, o);
}
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor ex, const v1::HTTP2HTTPSPluginOptions& o) {
  return NewReverse(Kind::kHTTP2HTTPS, ex, o);
}
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor ex, const v1::HTTPS2HTTPPluginOptions& o) {
  return NewReverse(Kind::kHTTPS2HTTP, ex, o);
}
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor ex, const v1::HTTPS2HTTPSPluginOptions& o) {
  return NewReverse(Kind::kHTTPS2HTTPS, ex, o);
}

// Certificate errors fail the creation itself, while the local address is first parsed when a
// connection arrives.
errors::Result<std::shared_ptr<Plugin>> NewPluginFor(asio::any_io_executor, const v1::TLS2RawPluginOptions& o) {
  auto cfg = transport::NewServerTLSConfig(o.CrtPath, o.KeyPath, "");
  if (!cfg) return errors::Fail(cfg.error());
  auto ctx = transport::MakeServerContext(*cfg);
  if (!ctx) return errors::Fail(ctx.error());
  return std::make_shared<TLS2RawPlugin>(o.LocalAddr, std::move(*ctx));
}

}  // namespace tadmin::common::zel::pkg::plugin::client
