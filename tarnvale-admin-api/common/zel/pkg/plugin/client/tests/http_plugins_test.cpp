// The HTTP-serving plugins and tls2raw, driven by curl, openssl and raw
// sockets through a loopback port whose connections are handed to the
// plugin as work connections.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/raw_connection.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/transport.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/tests/fixtures.h"

namespace {

using namespace plugin_test;
using tv::testkit::Curl;
namespace fs = std::filesystem;

// The value of a "name: value" line of Echo's answer; "-" when absent.
std::string Seen(const std::string& body, std::string_view name) {
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos && tv::http::EqualsIgnoreCase(line.substr(0, colon), name))
      return line.substr(colon + 2);
  }
  // The dash tells a missing header from one sent with an empty value, which would come back as
  // "".
  return "-";
}

// Binding port 0 lets the system pick a free number. The acceptor is closed when the function
// returns, so nothing listens there and a connect is refused as long as no other socket takes the
// port.
int RefusedPort(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(HTTPProxyPlugin, CurlPlainAndConnect) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  tv::testkit::IoThread io;
  Origin origin(io.io());
  struct Case {
    const char* name;
    std::string user, password;
    std::vector<std::string> curl;
    int status;  // 0: curl fails (a refused CONNECT)
  };
  // With -p curl opens a CONNECT tunnel even for an http URL; without it curl sends the proxy a
  // GET with the absolute URL. Both ways into the plugin are thus tried with and without
  // credentials.
  std::vector<Case> cases = {
      {"open, plain", "", "", {}, 200},
      {"open, CONNECT", "", "", {"-p"}, 200},
      {"credentials, plain", "u", "pw", {"--proxy-user", "u:pw"}, 200},
      {"credentials, CONNECT", "u", "pw", {"-p", "--proxy-user", "u:pw"}, 200},
      {"wrong password, plain", "u", "pw", {"--proxy-user", "u:bad"}, 407},
      {"none offered, plain", "u", "pw", {}, 407},
      {"none offered, CONNECT", "u", "pw", {"-p"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::HTTPProxyPluginOptions o;
    o.HTTPUser = c.user;
    o.HTTPPassword = c.password;
    auto plugin = MakePlugin(io.io(), v1::kPluginHTTPProxy, o);
    ASSERT_TRUE(plugin);
    PluginPort port(io.io(), plugin);
    auto extra = c.curl;
    // The proxy address can be added only here, because the port number is known once PluginPort
    // has bound it.
    extra.insert(extra.end(), {"-x", "http://" + port.Addr()});
    auto r = Curl("GET", origin.Url("/hello"), extra);
    // When the tunnel is refused curl has no answer from the origin to report, so its exit code is
    // what gets checked.
    if (c.status == 0) {
      EXPECT_NE(r.exit_code, 0);
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 200) EXPECT_EQ(r.body, "origin saw /hello");
    if (c.status == 407) EXPECT_EQ(r.Header("Proxy-Authenticate"), "Basic");
    plugin->Close();
  }
}

TEST(HTTPProxyPlugin, RawExchanges) {
  tv::testkit::IoThread io;
  Echo echo(io.io());
  auto plugin = MakePlugin(io.io(), v1::kPluginHTTPProxy, v1::HTTPProxyPluginOptions{});
  // One plugin and one port serve all the cases below. Exchange returns only when the connection
  // is closed, so each case must end in a request that makes the other side close.
  PluginPort port(io.io(), plugin);
  const std::string target = echo.Addr();
  // Connection: close makes the backend hang up after its answer, which ends the tunnel and lets
  // Exchange return. Sent straight to the plugin, the same text is an origin-form request, with no
  // scheme or host to dial in its request line.
  const std::string get = "GET /in HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // The plugin's own answer to CONNECT carries no headers, so the next bytes after the blank line
  // must be the backend's status line.
  const std::string established = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want_start;  // the reply begins with this
    std::string want_inside;  // and holds this ("" : nothing more asked)
  };
  // In the kept-alive case the wanted text starts with "\n": Echo ends its last header line with a
  // newline, and the tunnel's 200 must follow that first answer on the same connection, with the
  // tunnelled answer right behind it.
  std::vector<Case> cases = {
      {"lower-case connect, bytes behind the request go first",
       "connect " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + get, established + "HTTP/1.1 200 OK",
       "path: /in"},
      {"CONNECT after a kept-alive GET",
       "GET http://" + target + "/first HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n\r\n" +
           "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + get,
       "HTTP/1.1 200 OK", "\n" + established + "HTTP/1.1 200 OK"},
      {"CONNECT to a closed port", "CONNECT 127.0.0.1:" + std::to_string(RefusedPort(io.io())) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", ""},
      {"origin-form request", get, "HTTP/1.1 500 ", "unsupported protocol scheme"},
      {"proxy headers are not forwarded",
       "GET http://" + target + "/x HTTP/1.1\r\nHost: " + target +
           "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nConnection: close\r\nX-Keep: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "X-Keep: 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Exchange(port.Port(), c.request);
    EXPECT_TRUE(got.starts_with(c.want_start)) << got;
    // An empty want_inside is found at position 0, so cases that ask for nothing more pass here.
    EXPECT_NE(got.find(c.want_inside), std::string::npos) << got;
    // Echo writes the headers it receives into its body, so a proxy header that had been forwarded
    // would show up in the reply.
    EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos) << got;
    EXPECT_EQ(got.find("Proxy-Connection"), std::string::npos) << got;
  }
}

// The credentials are matched on the Base64 part alone: "Other" in front of the right value opens
// the tunnel just as "Basic" would, while a CONNECT with no such header gets the 407.
TEST(HTTPProxyPlugin, SchemeWordIsNotExamined) {
  tv::testkit::IoThread io;
  Echo echo(io.io());
  v1::HTTPProxyPluginOptions o;
  o.HTTPUser = "user";
  o.HTTPPassword = "password";
  auto plugin = MakePlugin(io.io(), v1::kPluginHTTPProxy, o);
  PluginPort port(io.io(), plugin);
  // "Other" and the Base64 of user:password.
  auto got = Exchange(port.Port(), "CONNECT " + echo.Addr() + " HTTP/1.1\r\nProxy-Authorization: Other dXNlcjpwYXNzd29yZA==\r\n\r\n"
                                   "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The first status line is the plugin's answer to CONNECT, the second is the backend's answer to
  // the GET that was sent along with it.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK")) << got;
  auto refused = Exchange(port.Port(), "CONNECT " + echo.Addr() + " HTTP/1.1\r\n\r\n");
  // The whole reply is compared, so the reason phrase, the order of the headers and the empty body
  // are all fixed by this test.
  EXPECT_EQ(refused,
            "HTTP/1.1 407 Not authorized\r\nContent-Length: 0\r\nConnection: close\r\nProxy-Authenticate: Basic\r\n\r\n");
}

// Holds what the reverse proxy tests share: a directory with one certificate for the plugin's TLS
// front and one for a TLS backend, the I/O thread, and Make, which fills in the options that the
// plugin kinds have in common. The test bodies create their own backends and ports.
class ReverseProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base names matter: Echo loads backend.pem and backend.key from this directory, and Make
    // points the plugin at front.pem and front.key. A failed assertion here keeps the test body
    // from running.
    ASSERT_TRUE(tv::testkit::MakeCert(dir.path(), "backend", "backend.test", {"backend.test"}));
    ASSERT_TRUE(tv::testkit::MakeCert(dir.path(), "front", "a.example", {"a.example"}));
  }
  template <class T>
  std::shared_ptr<pc::Plugin> Make(std::string_view type, std::string local_addr, std::string rewrite = {},
                                   std::map<std::string, std::string> set = {}, bool http2 = true) {
    T o;
    o.LocalAddr = std::move(local_addr);
    o.HostHeaderRewrite = std::move(rewrite);
    for (auto& [k, v] : set) o.RequestHeaders.Set[k] = v;
    // Options types without a CrtPath skip this block at compile time, so one template serves http
    // and https fronts. For the http fronts the http2 argument has no effect.
    if constexpr (requires { o.CrtPath; }) {
      o.CrtPath = (dir.path() / "front.pem").string();
      o.KeyPath = (dir.path() / "front.key").string();
      o.EnableHTTP2 = http2;
    }
    return MakePlugin(io.io(), type, o);
  }
  tv::testkit::TempDir dir;
  // As a fixture member this outlives the locals of a test body. PluginPort and OneEcho need that,
  // since their destructors post the close to this io_context and wait for it to run.
  tv::testkit::IoThread io;
};

TEST_F(ReverseProxies, ForwardingHeadersByKind) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  Echo plain(io.io());
  auto cert_dir = dir.path();
  Echo secure(io.io(), &cert_dir);
  const pc::ExtraInfo user{.SrcAddr = net::Addr{.text = "203.0.113.7:50000"}};
  struct Case {
    const char* name;
    std::shared_ptr<pc::Plugin> plugin;
    bool https_front;
    std::map<std::string, std::string> want;  // header -> value seen by the backend ("-": absent)
  };
  std::vector<Case> cases = {
      {"http2http", Make<v1::HTTP2HTTPPluginOptions>(v1::kPluginHTTP2HTTP, plain.Addr(), "intranet.local", {{"x-from-tunnel", "1"}}),
       false, {{"Host", "intranet.local"}, {"X-From-Tunnel", "1"}, {"X-Forwarded-For", "-"}, {"X-Forwarded-Proto", "-"}}},
      {"http2https", Make<v1::HTTP2HTTPSPluginOptions>(v1::kPluginHTTP2HTTPS, secure.Addr()), false,
       {{"X-Forwarded-For", "198.51.100.9"}, {"X-Forwarded-Proto", "-"}}},
      {"https2http", Make<v1::HTTPS2HTTPPluginOptions>(v1::kPluginHTTPS2HTTP, plain.Addr()), true,
       {{"X-Forwarded-For", "198.51.100.9, 203.0.113.7"}, {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "a.example:PORT"}}},
      {"https2https", Make<v1::HTTPS2HTTPSPluginOptions>(v1::kPluginHTTPS2HTTPS, secure.Addr()), true,
       {{"X-Forwarded-For", "198.51.100.9, 203.0.113.7"}, {"X-Forwarded-Proto", "https"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plugin);
    PluginPort port(io.io(), c.plugin, user);
    auto p = std::to_string(port.Port());
    // The --resolve option below sends a.example to loopback without DNS, so the Host header, and
    // the TLS server name on https, carry the name in the front certificate.
    std::string url = (c.https_front ? "https://a.example:" : "http://a.example:") + p + "/q?a=1";
    auto r = Curl("GET", url, {"--resolve", "a.example:" + p + ":127.0.0.1", "-H", "X-Forwarded-For: 198.51.100.9",
                               "-H", "Forwarded: for=192.0.2.1"});
    // Stops the test on failure, because the checks below read the body as Echo's list of headers
    // and would only add noise.
    ASSERT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(Seen(r.body, "path"), "/q?a=1");
    EXPECT_EQ(Seen(r.body, "Forwarded"), "-");
    for (auto [name, value] : c.want) {
      // The pair was copied out of the map, so the edit leaves the table alone. In
      // "a.example:PORT" the mark is found at 10, and its four letters give way to the real port.
      if (auto at = value.find("PORT"); at != std::string::npos) value.replace(at, 4, p);
      EXPECT_EQ(Seen(r.body, name), value) << name;
    }
    c.plugin->Close();
  }
}

TEST_F(ReverseProxies, MisdirectedRequestAndHTTP11) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  Echo plain(io.io());
  auto plugin = Make<v1::HTTPS2HTTPPluginOptions>(v1::kPluginHTTPS2HTTP, plain.Addr(), "", {}, false);
  PluginPort port(io.io(), plugin);
  auto p = std::to_string(port.Port());
  auto resolve = std::vector<std::string>{"--resolve", "a.example:" + p + ":127.0.0.1"};
  struct Case {
    const char* host;
    int status;
  };
  // The URL, and with it the TLS server name, stays a.example while the Host header varies.
  // Another name is answered 421; letter case, a trailing dot and a port that differs from the
  // real one do not count as a mismatch.
  for (auto c : {Case{"b.example", 421}, Case{"A.Example:443", 200}, Case{"a.example.", 200}}) {
    SCOPED_TRACE(c.host);
    auto extra = resolve;
    extra.insert(extra.end(), {"-H", std::string("Host: ") + c.host});
    auto r = Curl("GET", "https://a.example:" + p + "/", extra);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  // HTTP/2 switched off: a client offering it is served over HTTP/1.1.
  auto extra = resolve;
  extra.push_back("--http2");
  auto r = Curl("GET", "https://a.example:" + p + "/", extra);
  EXPECT_EQ(r.status, 200);
  // The status line shows which protocol was really spoken, which the status code alone would not.
  EXPECT_TRUE(r.status_line.starts_with("HTTP/1.1 ")) << r.status_line;
}

// With HTTP/2 on (the default), a client offering it by ALPN speaks it:
// the name check holds, and a POST body arrives whole.
TEST_F(ReverseProxies, HTTP2WhenEnabled) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  Echo plain(io.io());
  auto plugin = Make<v1::HTTPS2HTTPPluginOptions>(v1::kPluginHTTPS2HTTP, plain.Addr());
  PluginPort port(io.io(), plugin);
  auto p = std::to_string(port.Port());
  auto url = "https://a.example:" + p;
  auto r = Curl("POST", url + "/one", {"--resolve", "a.example:" + p + ":127.0.0.1", "--http2", "-d", "name=value",
                                       "-H", "Host: b.example"});
  EXPECT_TRUE(r.status_line.starts_with("HTTP/2 421")) << r.status_line << r.err;
  r = Curl("POST", url + "/one", {"--resolve", "a.example:" + p + ":127.0.0.1", "--http2", "-d", "name=value"});
  EXPECT_TRUE(r.status_line.starts_with("HTTP/2 200")) << r.status_line << r.err;
  EXPECT_EQ(Seen(r.body, "path"), "/one");
  // "name=value" is 4 + 1 + 5 = 10 bytes, so the length reaches the backend unchanged although the
  // body came in over HTTP/2.
  EXPECT_EQ(Seen(r.body, "Content-Length"), "10");
  // The forwarded host keeps the port, just as the client named it.
  EXPECT_EQ(Seen(r.body, "X-Forwarded-Host"), "a.example:" + p);
}

TEST_F(ReverseProxies, RefusedBackendAnswers502WithAWarnLine) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  auto plugin = Make<v1::HTTP2HTTPPluginOptions>(v1::kPluginHTTP2HTTP, "127.0.0.1:" + std::to_string(RefusedPort(io.io())));
  PluginPort port(io.io(), plugin);
  // Capturing starts before the request because the plugin writes its log line while serving it.
  // The output is taken as soon as curl returns, so the line has to be written before the client
  // has its reply.
  testing::internal::CaptureStdout();
  auto r = Curl("GET", "http://" + port.Addr() + "/");
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(out.find("[W]"), std::string::npos) << out;
  // The match stops after the address's colon because the refused port differs from run to run.
  EXPECT_NE(out.find("http: proxy error: dial tcp 127.0.0.1:"), std::string::npos) << out;
}

TEST_F(ReverseProxies, UpgradeIsJoined) {
  Echo plain(io.io());
  auto plugin = Make<v1::HTTP2HTTPPluginOptions>(v1::kPluginHTTP2HTTP, plain.Addr());
  PluginPort port(io.io(), plugin);
  asio::io_context local;
  tcp::socket s(local);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.Port()));
  asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")));
  std::string h;
  std::array<char, 1> one;
  // Reading one byte at a time stops exactly at the blank line. A larger read could swallow bytes
  // that already belong to the upgraded stream. If the peer closes early, asio::read throws and
  // ends the test instead of looping.
  while (h.find("\r\n\r\n") == std::string::npos) {
    asio::read(s, asio::buffer(one));
    h += one[0];
  }
  EXPECT_TRUE(h.starts_with("HTTP/1.1 101 ")) << h;
  // Echo answers with the Upgrade value it received, so the header has to survive the way to the
  // backend and the way back.
  EXPECT_NE(h.find("Upgrade: websocket"), std::string::npos) << h;
  asio::write(s, asio::buffer(std::string("ping")));
  std::string back;
  boost::system::error_code ec;
  std::array<char, 16> buf;
  // TCP may deliver the four bytes in pieces, so reads go on until all have come or the connection
  // fails.
  while (!ec && back.size() < 4) {
    auto n = s.read_some(asio::buffer(buf), ec);
    back.append(buf.data(), n);
  }
  EXPECT_EQ(back, "ping");
}

// Blocking reads into `got` until it holds `want`; false when the peer
// closes first or nothing comes for 20 s (a guard against hanging, not a measure).
bool ReadUntil(tcp::socket& s, std::string& got, std::string_view want) {
  // The timeout works on recv itself, which is why the loop calls it directly: Asio's blocking
  // read would meet the timeout by waiting again. A timeout gives -1 and a close gives 0, and both
  // end the loop.
  timeval tv{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::array<char, 4096> buf;
  // All of the text gathered so far is searched, so a match split over two reads is found, and one
  // left over from an earlier call returns at once without reading.
  while (got.find(want) == std::string::npos) {
    auto n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// A promise that is never set yields false after 20 s instead of blocking the test for good.
bool Ready(std::future<void>& f) { return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

// Bodies pass as they come, not whole: the backend has the first chunk of
// a request before the client sends the rest, and the client has the first
// chunk of the answer before the backend sends the rest.
TEST_F(ReverseProxies, BodiesStreamBothWays) {
  // This context is never run; the sockets on it use blocking calls only. The plugin works on the
  // fixture's I/O thread, so both ends of the test may block.
  asio::io_context local;
  tcp::acceptor backend(local, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The two promises force the order: the client holds back "more" until the backend has "ping",
  // and the backend holds back "last" until the client has "first". A proxy that gathered whole
  // bodies would leave each side waiting until Ready gives up.
  std::promise<void> backend_has_ping, client_has_first;
  auto backend_has_ping_f = backend_has_ping.get_future();
  auto client_has_first_f = client_has_first.get_future();
  std::string backend_saw;
  bool rest_waited_for_client = false;
  // The thread uses the locals by reference and reports through them. If it returns early its
  // promise stays unset, and the main thread learns of that from Ready.
  std::thread origin([&] {
    tcp::socket s = backend.accept();
    if (!ReadUntil(s, backend_saw, "ping")) return;
    backend_has_ping.set_value();
    if (!ReadUntil(s, backend_saw, "0\r\n\r\n")) return;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")));
    rest_waited_for_client = Ready(client_has_first_f);
    asio::write(s, asio::buffer(std::string("4\r\nlast\r\n0\r\n\r\n")));
  });
  auto plugin = Make<v1::HTTP2HTTPPluginOptions>(v1::kPluginHTTP2HTTP, "127.0.0.1:" + std::to_string(backend.local_endpoint().port()));
  PluginPort port(io.io(), plugin);
  tcp::socket c(local);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.Port()));
  asio::write(c, asio::buffer(std::string("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nping\r\n")));
  const bool ping_went_ahead = Ready(backend_has_ping_f);
  asio::write(c, asio::buffer(std::string("4\r\nmore\r\n0\r\n\r\n")));
  std::string got;
  // The checks before the join must not be ASSERTs: leaving the function with the thread still
  // joinable would terminate the program.
  EXPECT_TRUE(ReadUntil(c, got, "first"));
  // Set even if the read above failed, so the backend thread need not sit out its full wait.
  client_has_first.set_value();
  EXPECT_TRUE(ReadUntil(c, got, "0\r\n\r\n")) << got;
  // The backend thread writes backend_saw and rest_waited_for_client without a lock, so they may
  // be read only after this join.
  origin.join();
  EXPECT_TRUE(ping_went_ahead);
  EXPECT_TRUE(rest_waited_for_client);
  EXPECT_NE(backend_saw.find("Transfer-Encoding: chunked"), std::string::npos) << backend_saw;
  EXPECT_NE(backend_saw.find("more"), std::string::npos) << backend_saw;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("last"), std::string::npos) << got;
}

// Declared lengths pass on as they are, and the backend connection serves
// the next request (one backend peer for both).
TEST_F(ReverseProxies, LengthsKeptAndBackendConnectionReused) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  Echo plain(io.io());
  auto plugin = Make<v1::HTTP2HTTPPluginOptions>(v1::kPluginHTTP2HTTP, plain.Addr());
  PluginPort port(io.io(), plugin);
  auto one = Curl("POST", "http://" + port.Addr() + "/one", {"--data-binary", "0123456789"});
  auto two = Curl("GET", "http://" + port.Addr() + "/two", {"-D", "-"});
  EXPECT_EQ(one.status, 200);
  // The ten digits arrive with a length of 10 and, by the next check, without chunking.
  EXPECT_EQ(Seen(one.body, "Content-Length"), "10");
  EXPECT_EQ(Seen(one.body, "Transfer-Encoding"), "-");
  EXPECT_EQ(Seen(two.body, "path"), "/two");
  // Without this check the comparison below would also hold if both lines were missing and both
  // values were "-".
  EXPECT_NE(Seen(one.body, "remote"), "-");
  // The remote line is the address and port that the plugin dialled from. A new connection
  // alongside the first would come from another port, so equal values mean the same connection.
  EXPECT_EQ(Seen(one.body, "remote"), Seen(two.body, "remote"));
}

// The shared transport through an upstream proxy: here the http_proxy
// plugin itself, with credentials taken from the proxy URL.
TEST(SharedTransport, ThroughAnUpstreamProxy) {
  tv::testkit::IoThread io;
  Origin origin(io.io());
  v1::HTTPProxyPluginOptions o;
  o.HTTPUser = "u";
  o.HTTPPassword = "p";
  auto proxy = MakePlugin(io.io(), v1::kPluginHTTPProxy, o);
  PluginPort port(io.io(), proxy);
  namespace zhttp = tadmin::common::zel::pkg::util::http;
  // Makes a fresh transport for each call and returns the error text or "status body". The
  // coroutines run on the I/O thread while the test thread waits on their futures, so this must
  // not be called from the I/O thread.
  auto ask = [&](std::string proxy_url, std::string host) {
    auto t = zhttp::Transport::Make(true, zhttp::ProxySettings{.http_proxy = proxy_url});
    auto target = zhttp::ParseTarget(host + ":" + std::to_string(origin.server->Port()), false);
    zhttp::OutRequest req{.method = "GET", .target = "/via"};
    auto res = asio::co_spawn(io.io(), t->RoundTrip(*target, req), asio::use_future).get();
    if (!res) return res.error().What();
    std::string body;
    std::array<std::byte, 256> buf;
    while (res->body) {
      auto n = asio::co_spawn(io.io(), res->body->Read(buf), asio::use_future).get();
      // Zero bytes mark the end of the body; a read error also stops here and leaves what has been
      // read so far.
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return std::to_string(res->status) + " " + body;
  };
  // Only the proxy answers 407: the request went there, with the URL's
  // credentials (right ones would have the proxy dial the target, which
  // in this test is an address nobody answers).
  EXPECT_EQ(ask("http://u:wrong@" + port.Addr(), "198.51.100.7"), "407 ");
  // A proxy URL without credentials is refused the same way. The 407 has an empty body, hence the
  // lone space after the number.
  EXPECT_EQ(ask("http://" + port.Addr(), "198.51.100.7"), "407 ");
  // Loopback targets never go through it.
  EXPECT_EQ(ask("http://u:wrong@" + port.Addr(), "127.0.0.1"), "200 origin saw /via");
}

TEST_F(ReverseProxies, TLS2RawWithOpenSSL) {
  if (!tv::testkit::HaveProgram("openssl")) GTEST_SKIP() << "no openssl";
  OneEcho echo(io.io());
  v1::TLS2RawPluginOptions o;
  o.LocalAddr = echo.Addr();  // a generated certificate: no files given
  auto plugin = MakePlugin(io.io(), v1::kPluginTLS2Raw, o);
  ASSERT_TRUE(plugin);
  PluginPort port(io.io(), plugin);
  // -quiet keeps session details out of the output, and -ign_eof keeps s_client open after its
  // input ends, so the echo can still arrive. It exits when OneEcho closes after its one answer.
  auto r = tv::testkit::Run({"openssl", "s_client", "-connect", port.Addr(), "-quiet", "-ign_eof"}, "hello tls\n");
  EXPECT_NE(r.out.find("hello tls"), std::string::npos) << r.out << r.err;

  // Plain HTTP sent to the TLS port must fail the handshake and close the connection with no HTTP
  // reply. The log is taken right after the close, so the line has to be written before it.
  testing::internal::CaptureStdout();
  auto got = Exchange(port.Port(), "GET / HTTP/1.1\r\n\r\n");
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got.find("HTTP"), std::string::npos);
  EXPECT_NE(out.find("tls handshake error: "), std::string::npos) << out;
}

// Serves a small tree through a static_file plugin with a path prefix and credentials. The order
// of the members matters: port is destroyed first, and its destructor waits for work posted to io,
// so io must be declared before it.
class StaticFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "pub";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "d");
    tv::testkit::WriteFile(root / "a.txt", "abcdefgh");
    // The angle brackets give the listing something to escape. This directory has no index.html,
    // so asking for it yields a listing, while d answers with its index page.
    tv::testkit::WriteFile(root / "sub" / "<x>.txt", "x");
    tv::testkit::WriteFile(root / "d" / "index.html", "<p>index</p>");
    // The link sits inside the root but leads out of it, so following it would expose files the
    // plugin is not meant to serve.
    fs::create_directory_symlink("/etc", root / "etc");
    v1::StaticFilePluginOptions o;
    o.LocalPath = root.string();
    o.StripPrefix = "files";
    o.HTTPUser = "u";
    o.HTTPPassword = "pw";
    plugin = MakePlugin(io.io(), v1::kPluginStaticFile, o);
    port = std::make_unique<PluginPort>(io.io(), plugin);
  }
  std::string Url(std::string_view path) const { return "http://" + port->Addr() + std::string(path); }
  tv::testkit::TempDir dir;
  fs::path root;
  tv::testkit::IoThread io;
  std::shared_ptr<pc::Plugin> plugin;
  std::unique_ptr<PluginPort> port;
};

TEST_F(StaticFile, RoutesAuthAndFiles) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  const std::vector<std::string> auth = {"-u", "u:pw"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), auth.begin(), auth.end());
    return more;
  };
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> extra;
    int status;
    std::string body;  // "" : not checked
    std::pair<std::string, std::string> header;  // checked when named
  };
  // The POST without credentials shows that the method is checked before the login: it gets 405
  // and no challenge. In "abcdefgh" bytes 2 to 4, counted from 0, are "cde" of 8 in all. The date
  // in 2100 is later than the file's, hence 304. With --compressed curl unpacks the gzip body, so
  // the plain text is compared.
  std::vector<Case> cases = {
      {"file below the prefix", "GET", "/files/a.txt", auth, 200, "abcdefgh", {"Content-Type", "text/plain; charset=utf-8"}},
      {"outside the prefix", "GET", "/a.txt", auth, 404, "404 page not found\n", {}},
      {"wrong method, no challenge", "POST", "/files/a.txt", {}, 405, "", {"WWW-Authenticate", ""}},
      {"no credentials", "GET", "/files/a.txt", {}, 401, "", {"WWW-Authenticate", "Basic realm=\"Restricted\""}},
      {"range", "GET", "/files/a.txt", with({"-H", "Range: bytes=2-4"}), 206, "cde", {"Content-Range", "bytes 2-4/8"}},
      {"not modified", "GET", "/files/a.txt", with({"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}), 304, "", {}},
      {"gzip", "GET", "/files/a.txt", with({"--compressed"}), 200, "abcdefgh", {"Content-Encoding", "gzip"}},
      {"directory without a slash", "GET", "/files/d", auth, 301, "", {"Location", "d/"}},
      {"index", "GET", "/files/d/", auth, 200, "<p>index</p>", {}},
      {"listing escapes names", "GET", "/files/sub/", auth, 200, "", {"Content-Type", "text/html; charset=utf-8"}},
      {"symbolic link out of the root", "GET", "/files/etc/passwd", auth, 404, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl(c.method, Url(c.path), c.extra);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    if (!c.header.first.empty()) EXPECT_EQ(r.Header(c.header.first), c.header.second);
  }
  // The listing is fetched again because the table compares whole bodies, while here it matters
  // that the escaped name is present and the raw one is not.
  auto listing = Curl("GET", Url("/files/sub/"), auth);
  EXPECT_NE(listing.body.find("&lt;x&gt;.txt"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("<x>"), std::string::npos) << listing.body;
}

TEST_F(StaticFile, ClimbingOutIsRefused) {
  if (!tv::testkit::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  // The paths climb with plain dots, with encoded ones (%2e is a dot, %2f a slash) and through the
  // symbolic link. "/files/..%2f..%2fetc/passwd" decodes to "/files/../../etc/passwd".
  for (auto path : {"/files/../../../../etc/passwd", "/files/%2e%2e/%2e%2e/etc/passwd", "/files/..%2f..%2fetc/passwd",
                    "/files/etc/passwd", "/files/sub/..%2f..%2f..%2fetc/passwd"}) {
    SCOPED_TRACE(path);
    auto r = Curl("GET", Url(path), {"-u", "u:pw"});
    // The exact status is left open because the forms may be turned down at different steps. The
    // search for "root:" catches the contents of the password file under whatever status they
    // might come.
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
}

}  // namespace
