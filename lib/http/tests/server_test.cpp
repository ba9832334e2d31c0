// The server against real peers: curl for answers, a raw TLS client for the
// PROXY header and for taking a connection over.
#include <openssl/ssl.h>

#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "lib/http/proxy_protocol.h"
#include "lib/http/raw_connection.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/testkit/http_framing.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"

namespace tv::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testkit::Curl;

// Echoes whatever the client sends on a taken-over stream, starting with
// the bytes the server had already read.
asio::awaitable<void> Echo(std::shared_ptr<RawConnection> raw) {
  std::string first = "got:" + raw->buffered;
  co_await asio::async_write(*raw->tls, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await raw->tls->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(*raw->tls, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>();
  r->Handle(std::vector<std::string>{"GET", "HEAD"}, "/whoami", [](Context& c) -> asio::awaitable<void> {
    c.res.body = c.req.remote_addr;
    co_return;
  });
  r->Handle("GET", "/headers", [](Context& c) -> asio::awaitable<void> {
    c.res.headers.Set("x-lower", "1");
    c.res.headers.Set("X-Xss-Protection", "1;mode=block");
    c.res.headers.Add("X-CSTP-DNS", "10.0.0.1");
    c.res.headers.Add("X-CSTP-DNS", "10.0.0.2");
    c.res.headers.Set("Server", "test");
    c.res.headers.Set("X-CSTP-Base-MTU", "1400");
    c.res.body = "<?xml version=\"1.0\"?><a/>";
    co_return;
  });
  r->Handle("POST", "/echo", [](Context& c) -> asio::awaitable<void> {
    c.res.body = c.req.body;
    co_return;
  });
  r->Handle("POST", "/upload", [](Context& c) -> asio::awaitable<void> {
    c.res.body = std::to_string(c.req.body.size());
    co_return;
  }).BodyLimit(4096);
  r->Handle("GET", "/throws", [](Context&) -> asio::awaitable<void> {
    throw std::runtime_error("handler fault");
    co_return;
  });
  r->Handle("CONNECT", "/tunnel", [](Context& c) -> asio::awaitable<void> {
    c.res.status = 200;
    c.res.headers.Set("X-CSTP-Version", "1");
    auto raw = co_await c.TakeOver();
    if (!raw) co_return;
    asio::co_spawn((*raw)->tls->get_executor(), Echo(*raw), asio::detached);
  });
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(bool proxy_protocol, std::chrono::seconds limit = std::chrono::seconds(100),
             bool use_tls = true) {
    ASSERT_TRUE(testkit::MakeCert(tmp.path(), "srv", "test.local"));
    ServerOptions opt;
    opt.idle_timeout = opt.read_timeout = opt.write_timeout = limit;
    opt.proxy_protocol = proxy_protocol;
    opt.body_limit = 1024;
    TlsOptions tls;
    tls.alpn = {"http/1.1"};
    std::string cert = (tmp / "srv.pem").string(), key = (tmp / "srv.key").string();
    tls.select_certificate = [cert, key](SSL* ssl, std::string_view) {
      return SSL_use_certificate_chain_file(ssl, cert.c_str()) == 1 &&
             SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) == 1;
    };
    if (use_tls) opt.tls = tls;
    auto s = Server::Listen(loop.io(), "127.0.0.1:0", TestRouter(), opt);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    server->Start([](std::string e) { ADD_FAILURE() << e; });
    base = (use_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server->Port());
  }

  // One raw exchange: optional bytes before TLS, then `request`; returns all
  // that comes back until the server closes (or "" when TLS never came up).
  std::string Raw(std::string before_tls, std::string request,
                  std::function<void(ssl::stream<tcp::socket&>&)> more = nullptr) {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    if (!before_tls.empty()) asio::write(sock, asio::buffer(before_tls));
    ssl::stream<tcp::socket&> tls(sock, ctx);
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::client, ec);
    if (ec) return "";
    asio::write(tls, asio::buffer(request), ec);
    if (more) {
      more(tls);
      return "";
    }
    std::string out;
    asio::read(tls, asio::dynamic_buffer(out), ec);
    return out;
  }

  testkit::TempDir tmp;
  testkit::IoThread loop;
  std::unique_ptr<Server> server;
  std::string base;
};

std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(ServerTest, AnswerHeadersGoOutSortedWithTheHandlersNames) {
  Start(false);
  auto r = Curl("GET", base + "/headers");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.HeaderNames(),
            (std::vector<std::string>{"Content-Length", "Content-Type", "Date", "Server",
                                      "X-CSTP-Base-MTU", "X-CSTP-DNS", "X-CSTP-DNS",
                                      "X-Xss-Protection", "x-lower"}));
  EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=utf-8");  // detected from the body
  EXPECT_EQ(r.headers[5].second, "10.0.0.1");
  EXPECT_EQ(r.headers[6].second, "10.0.0.2");
}

TEST_F(ServerTest, RequestEdgesOverCurl) {
  Start(false);
  struct Case {
    std::string method, path;
    std::vector<std::string> extra;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/echo", {"--data-binary", "abc"}, 200, "abc"},
      {"POST", "/echo", {"--data-binary", std::string(2000, 'x')}, 413, "413 Request Entity Too Large"},
      {"GET", "/bad%zzescape", {}, 400, "400 Bad Request"},
      {"HEAD", "/whoami", {}, 200, ""},
      {"HEAD", "/headers", {}, 405, ""},  // methods are matched exactly
      {"GET", "/whoami", {"-H", "Connection: close"}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.method, base + c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.err;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  auto closing = Curl("GET", base + "/whoami", {"-H", "Connection: close"});
  EXPECT_EQ(closing.Header("Connection"), "close");
  // HEAD announces the length of the body it leaves out.
  auto head = Curl("HEAD", base + "/whoami");
  auto get = Curl("GET", base + "/whoami");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(ServerTest, RequestsOverALimitAreRefusedAndTheServerGoesOn) {
  Start(false);
  const auto header = [](size_t value_size, int n = 0) {
    return "X-A" + std::to_string(n) + ": " + std::string(value_size, 'a');
  };
  std::vector<std::string> many;  // 20 lines of 1 KiB: each fine, the head too large
  for (int i = 0; i < 20; ++i) many.insert(many.end(), {"-H", header(1024, i)});
  struct Case {
    std::string what, method, path;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"line past the field size the HTTP library can hold", "GET", "/whoami", {"-H", header(70000)}, 431},
      {"one header line over 8 KiB", "GET", "/whoami", {"-H", header(9000)}, 431},
      {"header line just inside", "GET", "/whoami", {"-H", header(8000)}, 200},
      {"head over 16 KiB", "GET", "/whoami", many, 431},
      {"request line over 8 KiB", "GET", "/whoami?q=" + std::string(9000, 'q'), {}, 400},
      {"body over the server's limit", "POST", "/echo", {"--data-binary", std::string(1025, 'x')}, 413},
      {"chunked body over the limit", "POST", "/echo",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(1500, 'x')}, 413},
      {"route's own larger limit", "POST", "/upload", {"--data-binary", std::string(3000, 'x')}, 200},
      {"over the route's own limit", "POST", "/upload", {"--data-binary", std::string(5000, 'x')}, 413},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.method, base + c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (c.status != 200) EXPECT_EQ(r.Header("Connection"), "close") << c.what;
    auto after = Curl("GET", base + "/whoami");
    EXPECT_EQ(after.status, 200) << "after " << c.what;
  }
}

TEST_F(ServerTest, FailingHandlerEndsOnlyItsConnection) {
  Start(false);
  auto r = Curl("GET", base + "/throws");
  EXPECT_NE(r.exit_code, 0);  // connection closed without an answer
  auto after = Curl("GET", base + "/whoami");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body.starts_with("127.0.0.1:"));
}

TEST_F(ServerTest, TakeOverKeepsBytesSentBehindTheHeadAndDropsTimeLimits) {
  Start(false, std::chrono::seconds(1));
  std::string head, echoed;
  Raw("", "CONNECT /tunnel HTTP/1.1\r\nHost: vpn\r\n\r\nEARLY", [&](auto& tls) {
    std::string in;
    boost::system::error_code ec;
    asio::read_until(tls, asio::dynamic_buffer(in), "got:EARLY", ec);
    head = in;
    // Longer than every limit of the server: a taken-over stream has none.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    asio::write(tls, asio::buffer(std::string("MORE")), ec);
    std::string more(4, '\0');
    asio::read(tls, asio::buffer(more), ec);
    echoed = ec ? "" : more;
  });
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nX-CSTP-Version: 1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\ngot:EARLY")) << head;
  EXPECT_EQ(echoed, "MORE");
}

TEST_F(ServerTest, ProxyHeaderNamesTheClientHandlersSee) {
  Start(true);
  const std::string get = "GET /whoami HTTP/1.1\r\nHost: vpn\r\nConnection: close\r\n\r\n";
  std::string v2 = std::string(kProxyV2Signature) + std::string("\x21\x11\x00\x0c", 4) +
                   std::string("\xc6\x33\x64\x07\x7f\x00\x00\x01\x1f\x90\x01\xbb", 12);
  struct Case {
    std::string header;
    std::string seen;  // body of /whoami; "" when the connection must be refused
  } cases[] = {
      {"PROXY TCP4 203.0.113.9 127.0.0.1 40000 443\r\n", "203.0.113.9:40000"},
      {"PROXY TCP6 2001:db8::7 ::1 5000 443\r\n", "[2001:db8::7]:5000"},
      {v2, "198.51.100.7:8080"},
      {"PROXY UNKNOWN\r\n", "127.0.0.1:"},  // keeps the peer
      {"", "127.0.0.1:"},                   // no header at all
      {"PROXY TCP4 999.1.1.1 127.0.0.1 1 2\r\n", ""},
      {"PROXY TCP4 203.0.113.9\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string body = BodyOf(Raw(c.header, get));
    if (c.seen.empty())
      EXPECT_EQ(body, "") << c.header;
    else
      EXPECT_TRUE(body.starts_with(c.seen)) << c.header << " -> " << body;
  }
}

TEST_F(ServerTest, PlainHttpWithProxyHeadersStillTakesRequestsStartingWithP) {
  Start(true, std::chrono::seconds(100), /*use_tls=*/false);
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    auto r = Curl(method, base + "/echo", {"--data-binary", "payload"});
    EXPECT_EQ(r.status, std::string(method) == "POST" ? 200 : 405) << method << r.err;
  }
  auto sent = Curl("GET", base + "/whoami", {"--haproxy-protocol"});
  EXPECT_EQ(sent.status, 200) << sent.err;
  EXPECT_TRUE(sent.body.starts_with("127.0.0.1:")) << sent.body;
}

// A server that hands bodies to its handlers unread: /sum reads the whole
// body and answers its size as a streamed body of unknown length; /first
// reads 3 bytes and answers them.
class StreamingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->Handle("POST", "/sum", [](Context& c) -> asio::awaitable<void> {
      std::size_t total = 0;
      std::array<std::byte, 1000> buf;
      while (c.req.body_stream) {
        auto n = co_await c.req.body_stream->Read(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      c.res.stream = StringBody("sum=" + std::to_string(total));
      co_return;
    });
    r->Handle("POST", "/first", [](Context& c) -> asio::awaitable<void> {
      std::array<std::byte, 3> buf;
      auto n = co_await c.req.body_stream->Read(buf);
      c.res.body = n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : n.error();
    });
    ServerOptions opt;
    opt.stream_request_bodies = true;
    opt.body_limit = 16;  // does not hold for streamed bodies
    server = std::move(*Server::Listen(loop.io(), "127.0.0.1:0", r, opt));
    server->Start([](std::string e) { ADD_FAILURE() << e; });
  }
  // Sends `request`, then reads until the server closes or `until` has come.
  std::string Raw(const std::string& request, std::string_view until = {}) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    asio::write(sock, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    std::array<char, 4096> buf;
    while (!ec && (until.empty() || out.find(until) == std::string::npos)) {
      auto n = sock.read_some(asio::buffer(buf), ec);
      out.append(buf.data(), n);
    }
    return out;
  }
  testkit::IoThread loop;
  std::unique_ptr<Server> server;
};

TEST_F(StreamingServer, BodiesFramedBothWays) {
  const std::string big(100000, 'x');
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // in the answer, in order
    std::vector<std::string> not_want;
  } cases[] = {
      {"chunked in, chunked out, kept alive for the next request",
       "POST /sum HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
       "POST /sum HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nxy",
       {"HTTP/1.1 200 ", "Transfer-Encoding: chunked", "\r\n5\r\nsum=5\r\n0\r\n\r\n", "HTTP/1.1 200 ", "5\r\nsum=2\r\n"},
       {"Content-Length"}},
      {"over the body limit, and HTTP/1.0: until the close",
       "POST /sum HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + big,
       {"HTTP/1.0 200 ", "Connection: close", "\r\n\r\nsum=100000"},
       {"Transfer-Encoding", "Content-Length"}},
      {"100-continue only once the handler reads",
       "POST /sum HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ", "sum=3"},
       {}},
      {"a body left unread ends the connection after the answer",
       "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + big +
           "POST /sum HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       {"HTTP/1.1 200 ", "Connection: close", "Content-Length: 3", "\r\n\r\nxxx"},
       {"sum="}},
  };
  for (const auto& c : cases) {
    auto got = Raw(c.request);
    std::size_t at = 0;
    for (const auto& w : c.want) {
      auto found = got.find(w, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << w << " in\n" << got;
      if (found != std::string::npos) at = found + w.size();
    }
    for (const auto& w : c.not_want) EXPECT_EQ(got.find(w), std::string::npos) << c.name << ": " << w << " in\n" << got;
  }
}

// Every framing row through the server, with a handler that notes each
// request it is given: a refused row reaches no handler at all, and the
// request hidden behind it never does.
TEST(ServerFraming, RequestsFramedTwoWaysReachNoHandler) {
  testkit::IoThread loop;
  std::mutex mu;
  std::vector<std::string> handled;
  auto r = std::make_shared<Router>();
  r->UseForAll([&](Context& c) -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    handled.push_back(c.req.method + " " + c.req.path);
    co_return;
  });
  r->HandlePrefix({}, "/", [](Context& c) -> asio::awaitable<void> {
    c.res.body = "handled " + c.req.path;
    co_return;
  });
  auto server = Server::Listen(loop.io(), "127.0.0.1:0", r, ServerOptions{});
  ASSERT_TRUE(server) << server.error();
  (*server)->Start([](std::string e) { ADD_FAILURE() << e; });

  const std::string smuggled = "GET " + std::string(testkit::kSmuggledPath);
  for (const auto& c : testkit::FramingCases("/first", "gateway.example")) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      handled.clear();
    }
    auto got = testkit::RawExchange((*server)->Port(), c.wire, false);
    EXPECT_TRUE(got.closed) << got.bytes;
    std::lock_guard lock(mu);
    if (c.status == 0) {
      EXPECT_EQ(got.statuses, (std::vector<int>{200, 200})) << got.bytes;
      EXPECT_EQ(handled, (std::vector<std::string>{"POST /first", smuggled}));
      continue;
    }
    EXPECT_EQ(got.statuses, std::vector<int>{c.status}) << got.bytes;
    EXPECT_NE(got.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << got.bytes;
    EXPECT_TRUE(handled.empty()) << handled.front();
  }
}

// Fields after a chunked body's last chunk come after the head's checks:
// they must not reach handlers as header fields (a second Host, a forged
// client address).
TEST(ServerFraming, TrailerFieldsAreNoHeaderFields) {
  testkit::IoThread loop;
  auto r = std::make_shared<Router>();
  r->Handle("POST", "/", [](Context& c) -> asio::awaitable<void> {
    std::string seen;
    for (const auto& f : c.req.headers.Fields()) seen += f.name + "=" + f.value + ";";
    c.res.body = seen + "body=" + c.req.body;
    co_return;
  });
  auto server = Server::Listen(loop.io(), "127.0.0.1:0", r, ServerOptions{});
  ASSERT_TRUE(server) << server.error();
  (*server)->Start([](std::string e) { ADD_FAILURE() << e; });
  auto got = testkit::RawExchange((*server)->Port(),
                                  "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "2\r\nhi\r\n0\r\nHost: b\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n"
                                  "POST / HTTP/1.1\r\nHost: c\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                  false);
  EXPECT_EQ(got.statuses, (std::vector<int>{200, 200})) << got.bytes;
  EXPECT_NE(got.bytes.find("Host=a;Transfer-Encoding=chunked;body=hi"), std::string::npos) << got.bytes;
  EXPECT_EQ(got.bytes.find("Host=b"), std::string::npos) << got.bytes;
  EXPECT_EQ(got.bytes.find("203.0.113.7"), std::string::npos) << got.bytes;
  EXPECT_NE(got.bytes.find("Host=c;"), std::string::npos) << got.bytes;
}

TEST(ProxyProtocol, ParsesBothVersions) {
  struct Case {
    std::string header;
    bool ok;
    std::string source;
  } cases[] = {
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 65535\r\n", true, "1.2.3.4:1"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n", false, ""},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", false, ""},
      {"PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", false, ""},  // family mismatch
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", false, ""},
      {std::string("PROXY TCP4 0.0.1.9\0: 1.0.0.1 0 4\r\n", 34), false, ""},  // NUL ends the text inet_pton reads
      {std::string("PROXY TCP4 1.2.3.4 5.6.7.8\0 1 2\r\n", 33), false, ""},
      {"PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", false, ""},
      {"PROXY UNKNOWN 1.2.3.4 x y z\r\n", true, ""},
      {std::string(kProxyV2Signature) + std::string("\x20\x00\x00\x00", 4), true, ""},  // LOCAL
      {std::string(kProxyV2Signature) + std::string("\x21\x11\x00\x04", 4) + "abcd", false, ""},
      {std::string(kProxyV2Signature) + std::string("\x31\x11\x00\x00", 4), false, ""},  // version 3
      {std::string(kProxyV2Signature) + std::string("\x21\x31\x00\x00", 4), true, ""},   // UNIX
  };
  for (const auto& c : cases) {
    auto got = c.header.starts_with("PROXY") ? ParseProxyV1(c.header) : ParseProxyV2(c.header);
    EXPECT_EQ(got.has_value(), c.ok) << c.header;
    if (got && c.ok) EXPECT_EQ(got->source, c.source) << c.header;
  }
}

TEST(ProxyProtocol, WrittenHeaders) {
  struct Case {
    int version;
    std::string src, dst;
    std::string want;  // "" : refused
  } cases[] = {
      {1, "203.0.113.5", "127.0.0.1", "PROXY TCP4 203.0.113.5 127.0.0.1 40000 6000\r\n"},
      {1, "2001:db8::1", "::1", "PROXY TCP6 2001:db8::1 ::1 40000 6000\r\n"},
      {2, "203.0.113.5", "127.0.0.1",
       std::string(kProxyV2Signature) + std::string("\x21\x11\x00\x0c\xcb\x00\x71\x05\x7f\x00\x00\x01"
                                                    "\x9c\x40\x17\x70", 16)},
      {2, "host.example", "127.0.0.1", ""},
      {1, "2001:db8::1", "127.0.0.1", "PROXY TCP6 2001:db8::1 ::ffff:127.0.0.1 40000 6000\r\n"},
      {1, "203.0.113.5", "::1", ""},
  };
  for (const auto& c : cases) {
    auto got = FormatProxyHeader(c.version, c.src, 40000, c.dst, 6000);
    EXPECT_EQ(got.value_or(""), c.want) << c.src;
    // What the gateway's own reader makes of it.
    if (got) {
      auto parsed = c.version == 1 ? ParseProxyV1(*got) : ParseProxyV2(*got);
      EXPECT_TRUE(parsed) << c.src;
      if (parsed) EXPECT_EQ(parsed->source, JoinHostPort(c.src, 40000));
    }
  }
  auto v6 = FormatProxyHeader(2, "2001:db8::1", 1, "::1", 2);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 16u + 36u);
  EXPECT_EQ((*v6)[13], '\x21');
}

}  // namespace
}  // namespace tv::http
