// The client against the project's own server (plain and TLS), and the
// work a handler leaves for after its answer.
#include "lib/http/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"

namespace tv::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A plain HTTP server on an I/O thread with one route per behaviour under test; the test thread
// blocks on futures while client and server run there.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->Handle(std::vector<std::string>{"GET", "POST"}, "/echo", [](Context& c) -> asio::awaitable<void> {
      // Any non-empty X-Status gives 500; its value is not read.
      c.res.status = c.req.headers.Get("X-Status").empty() ? 200 : 500;
      c.res.headers.Set("X-Seen", std::string(c.req.headers.Get("X-Sent")));
      c.res.body = c.req.method + " " + c.req.target + " " + c.req.body;
      co_return;
    });
    r->Handle("GET", "/big", [](Context& c) -> asio::awaitable<void> {
      c.res.body.assign(4096, 'x');
      co_return;
    });
    // Holds its after-answer work until the test has read the answer.
    r->Handle("GET", "/after", [this](Context& c) -> asio::awaitable<void> {
      c.res.body = "answered";
      c.AfterAnswer([this]() -> asio::awaitable<void> {
        // Closing the channel completes the receive with an error, which is the expected release,
        // so `ec` is not looked at.
        auto [ec] = co_await release_.async_receive(asio::as_tuple(asio::use_awaitable));
        // A promise can be set once, so a test may request /after only once.
        after_done_.set_value();
      });
      co_return;
    });
    // Port 0 lets the system pick a free port, which base_ then takes from Port().
    auto s = Server::Listen(io_.io(), "127.0.0.1:0", r, {});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->Start([](std::string) {});
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  std::expected<ClientResponse, std::string> Call(ClientRequest req) {
    // Blocks until the exchange ends, so it must be called from the test thread: a handler calling
    // it would hold up the thread it waits for.
    return asio::co_spawn(io_.io(), Fetch(std::move(req)), asio::use_future).get();
  }

  // Declared first and so destroyed last: the channel and the server below are built on its
  // io_context.
  testkit::IoThread io_;
  // Closed to release: a close that comes before the wait still counts.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> release_{io_.io(), 0};
  std::promise<void> after_done_;
  std::unique_ptr<Server> server_;
  std::string base_;
};

TEST_F(ClientTest, AnswersWhateverTheirStatus) {
  struct Case {
    const char* name;
    ClientRequest req;
    int status;
    std::string body;
  };
  ClientRequest post{.method = "POST", .url = base_ + "/echo?b=2&a=1", .body = R"({"token":"x"})"};
  post.headers.Set("X-Sent", "kept");
  ClientRequest failing{.url = base_ + "/echo"};
  failing.headers.Set("X-Status", "500");
  const std::vector<Case> cases = {
      {"target and body go out as written", post, 200, R"(POST /echo?b=2&a=1 {"token":"x"})"},
      {"a 500 answer is still an answer", failing, 500, "GET /echo "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The second case sends no X-Sent, so both sides are empty there.
    EXPECT_EQ(r->headers.Get("X-Seen"), c.req.headers.Get("X-Sent"));
  }
}

TEST_F(ClientTest, FailuresNameTheCallAndTheReason) {
  // A listener that accepts and never answers.
  asio::ip::tcp::acceptor silent(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // The system completes connections from the listen backlog though nothing calls accept, so the
  // client connects and then waits for bytes that never come.
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  // A port nobody listens on any more.
  std::string closed_url;
  {
    asio::ip::tcp::acceptor gone(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    // The port is read while the acceptor is open; the end of the block closes it, and later
    // connects are refused.
    closed_url = "http://127.0.0.1:" + std::to_string(gone.local_endpoint().port()) + "/x";
  }
  struct Case {
    const char* name;
    ClientRequest req;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"refused", {.url = closed_url}, "GET " + closed_url + ": Connection refused"},
      {"no answer within the time-out", {.url = silent_url, .timeout = 200ms}, "GET " + silent_url + ": time-out"},
      {"answer over the body limit", {.url = base_ + "/big", .body_limit = 1024}, "body limit exceeded"},
      {"no TLS handshake within the time-out", {.url = "https" + silent_url.substr(4), .timeout = 200ms}, ": time-out"},
      {"another scheme", {.url = "ftp://127.0.0.1/"}, "unsupported protocol scheme \"ftp\""},
      {"not a URL", {.url = "127.0.0.1:8090/x"}, "bad URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.req);
    ASSERT_FALSE(r);
    // A substring match: the first two cases spell out method, URL and reason, the others just the
    // telling part.
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

// The answer reaches the client while the work left for after it still
// waits (were it run first, the call would time out).
TEST_F(ClientTest, WorkAfterTheAnswerRunsOnceItIsWritten) {
  auto done = after_done_.get_future();
  auto r = Call({.url = base_ + "/after", .timeout = 30s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "answered");
  // A wait of 0s only polls: timeout means that the promise is still unset although the answer has
  // been read.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  // The work may not wait yet: the answer was out before it began.
  release_.close();
  // The work uses members of the fixture, so the test must not end before it has run.
  done.wait();
}

// A test authority that OpenSSL's default paths trust (SSL_CERT_FILE), and
// TLS servers of the project answering with certificates it issued or not.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each bad certificate fails for one reason: "elsewhere" is issued by the trusted authority
    // but names another host, while "stranger" names localhost but does not come from that
    // authority.
    ASSERT_TRUE(testkit::MakeCert(dir_.path(), "ca", "tarnvale-test-ca"));
    ASSERT_TRUE(testkit::IssueCert(dir_.path(), "good", "ca", "localhost", {"DNS:localhost", "IP:127.0.0.1"}));
    ASSERT_TRUE(testkit::IssueCert(dir_.path(), "elsewhere", "ca", "other.example", {"DNS:other.example"}));
    ASSERT_TRUE(testkit::MakeCert(dir_.path(), "stranger", "localhost", {"localhost"}));
    // Held in a member so that the setting lasts for the whole test, through each client call that
    // loads the default paths.
    trust_.emplace_back(std::make_unique<testkit::ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.pem").string()));
    // No hashed links there: the system's store is not consulted.
    trust_.emplace_back(std::make_unique<testkit::ScopedEnv>("SSL_CERT_DIR", dir_.path().string()));
  }

  // "https://<host>:<port>" of a server answering with <stem>.pem.
  std::string Serve(const std::string& stem, const std::string& host) {
    auto r = std::make_shared<Router>();
    r->Handle("POST", "/echo", [](Context& c) -> asio::awaitable<void> {
      c.res.body = c.req.target + " " + c.req.body;
      co_return;
    });
    ServerOptions opt;
    opt.tls.emplace();
    const std::string cert = (dir_ / (stem + ".pem")).string(), key = (dir_ / (stem + ".key")).string();
    // Runs on the I/O thread during the handshake, hence the lock around sni_. The paths are
    // captured by value because they are locals of Serve. The name is noted before the files are
    // loaded, so it is kept even when loading fails.
    opt.tls->select_certificate = [this, cert, key](SSL* ssl, std::string_view server_name) {
      std::lock_guard lock(mu_);
      sni_.emplace_back(server_name);
      return SSL_use_certificate_chain_file(ssl, cert.c_str()) == 1 &&
             SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) == 1;
    };
    auto s = Server::Listen(io_.io(), "127.0.0.1:0", r, opt);
    EXPECT_TRUE(s) << s.error();
    // ASSERT macros need a void function, so a failed Listen is reported by EXPECT and ends in an
    // empty base URL.
    if (!s) return "";
    (*s)->Start([](std::string) {});
    // Keeps the server alive after Serve returns; those of earlier cases go on running on their
    // own ports.
    servers_.push_back(std::move(*s));
    return "https://" + host + ":" + std::to_string(servers_.back()->Port());
  }

  std::expected<ClientResponse, std::string> Post(const std::string& base) {
    ClientRequest req{.method = "POST", .url = base + "/echo?a=1", .body = "secret", .timeout = 10s};
    return asio::co_spawn(io_.io(), Fetch(std::move(req)), asio::use_future).get();
  }
  std::vector<std::string> Sni() {
    std::lock_guard lock(mu_);
    return sni_;
  }

  testkit::TempDir dir_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> trust_;
  std::mutex mu_;
  std::vector<std::string> sni_;
  // The order of members matters: destruction takes the servers first, then the I/O thread, and
  // only then sni_ and mu_, which the certificate callback uses.
  testkit::IoThread io_;
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(HttpsTest, AnExchangeWithATrustedServerNamedByTheUrl) {
  struct Case {
    const char* name;
    std::string host;
    std::string sni;  // a name goes out as SNI, an address does not
  };
  const std::vector<Case> cases = {
      {"by host name", "localhost", "localhost"},
      {"by IP address", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(Serve("good", c.host));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "/echo?a=1 secret");
    // Guards back(), which is undefined on an empty vector. A hello without SNI still adds an
    // entry, the empty string that the address case expects.
    ASSERT_FALSE(Sni().empty());
    EXPECT_EQ(Sni().back(), c.sni);
  }
}

TEST_F(HttpsTest, APeerThatCannotProveItIsTheHostIsRefused) {
  struct Case {
    const char* name;
    std::string stem, host, says;
  };
  // The second case shows that an address is checked against the certificate's IP entries:
  // "elsewhere" has a DNS name alone, so the error speaks of the address and not of the host name.
  const std::vector<Case> cases = {
      {"certificate for another host", "elsewhere", "localhost", "hostname mismatch"},
      {"name-only certificate reached by address", "elsewhere", "127.0.0.1", "IP address mismatch"},
      {"certificate of an authority not trusted", "stranger", "localhost", "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(Serve(c.stem, c.host));
    ASSERT_FALSE(r) << "the exchange went through";
    // The prefix shows that the client turned the certificate down itself, so a time-out or a
    // refused connection would not pass for the expected failure.
    EXPECT_NE(r.error().find("TLS: certificate refused: " + c.says), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tv::http
