#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarnvale-admin-api/common/zel/pkg/transport/batched_tls_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tests/test_support.h"

using namespace zel_test;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Two authorities (A and B) and certificates issued by each, made with the
// openssl command once for the whole suite.
class TlsFiles {
 public:
  TlsFiles() {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=ca-a -keyout " + F("ca-a.key") + " -out " + F("ca-a.crt"));
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=ca-b -keyout " + F("ca-b.key") + " -out " + F("ca-b.crt"));
    WriteFile(F("san.ext"), ToBytes("subjectAltName=DNS:localhost,IP:127.0.0.1\n"));
    Issue("server-a", "a", "localhost", true);
    Issue("server-b", "b", "localhost", true);
    Issue("client-a", "a", "client", false);
    Issue("client-b", "b", "client", false);
    WriteFile(F("junk.crt"),
              ToBytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\nnot pem\n"));
    // A file holding junk, then authority A: the good certificate still counts.
    Bytes mixed = ReadFileBytes(F("junk.crt"));
    Bytes a = ReadFileBytes(F("ca-a.crt"));
    mixed.insert(mixed.end(), a.begin(), a.end());
    WriteFile(F("junk-then-a.crt"), mixed);
  }
  std::string F(std::string_view name) const { return dir_.File(name); }

 private:
  void Run(const std::string& cmd) {
    ASSERT_EQ(Shell(cmd + " >/dev/null 2>&1"), 0) << cmd;
  }
  void Issue(const std::string& name, const std::string& ca, const std::string& cn, bool san) {
    static int serial = 10;
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn +
        " -keyout " + F(name + ".key") + " -out " + F(name + ".csr"));
    Run("openssl x509 -req -days 2 -set_serial " + std::to_string(++serial) + " -in " +
        F(name + ".csr") + " -CA " + F("ca-" + ca + ".crt") + " -CAkey " + F("ca-" + ca + ".key") +
        (san ? " -extfile " + F("san.ext") : std::string()) + " -out " + F(name + ".crt"));
  }
  TempDir dir_;
};

const TlsFiles& Files() {
  static TlsFiles files;
  return files;
}

ssl::context AsioContext(tp::SslCtxPtr ctx) { return ssl::context(ctx.release()); }

// One connection on loopback: handshakes, the client sends "ping", the
// server echoes it. Empty on success, else what went wrong.
std::string Exchange(const tp::ClientTLSConfig& client, const tp::ServerTLSConfig& server) {
  auto client_ctx = tp::MakeClientContext(client);
  if (!client_ctx) return "client context: " + client_ctx.error();
  auto server_ctx = tp::MakeServerContext(server);
  if (!server_ctx) return "server context: " + server_ctx.error();
  ssl::context cctx = AsioContext(std::move(*client_ctx));
  ssl::context sctx = AsioContext(std::move(*server_ctx));

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string failure;
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    failure = "timed out";
    io.stop();
  });

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    tp::AsioStream<ssl::stream<tcp::socket>> s(ssl::stream<tcp::socket>(std::move(sock), sctx));
    auto [hec] = co_await s.stream().async_handshake(ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
    if (hec) {
      s.Close();
      co_return;
    }
    Bytes buf(4);
    if (co_await ReadFull(s, W(buf))) co_await s.Write(B(buf));
    s.Close();
  }, asio::detached);

  auto client_side = [&]() -> asio::awaitable<void> {
    tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (cec) {
      failure = "connect: " + cec.message();
      co_return;
    }
    tp::AsioStream<ssl::stream<tcp::socket>> s(ssl::stream<tcp::socket>(std::move(sock), cctx));
    tp::PrepareClientConnection(s.stream().native_handle(), client);
    auto [hec] = co_await s.stream().async_handshake(ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
    if (hec) {
      failure = "handshake: " + hec.message();
      co_return;
    }
    // With TLS 1.3 a refused client certificate shows only here.
    if (auto w = co_await s.Write(B(ToBytes("ping"))); !w) {
      failure = "write: " + w.error().What();
      co_return;
    }
    Bytes buf(4);
    if (auto r = co_await ReadFull(s, W(buf)); !r) {
      failure = "read: " + r.error().What();
      co_return;
    }
    if (ToString(buf) != "ping") failure = "echo differs";
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await client_side();
    guard.cancel();
    acceptor.close();
  }, asio::detached);
  io.run();
  return failure;
}

tp::ClientTLSConfig Client(const std::string& cert, const std::string& ca, const std::string& name) {
  const auto& f = Files();
  auto c = tp::NewClientTLSConfig(cert.empty() ? "" : f.F(cert + ".crt"),
                                  cert.empty() ? "" : f.F(cert + ".key"), ca.empty() ? "" : f.F(ca),
                                  name);
  EXPECT_TRUE(c) << c.error();
  return c.value_or(tp::ClientTLSConfig{});
}

tp::ServerTLSConfig Server(const std::string& cert, const std::string& ca) {
  const auto& f = Files();
  auto s = tp::NewServerTLSConfig(cert.empty() ? "" : f.F(cert + ".crt"),
                                  cert.empty() ? "" : f.F(cert + ".key"), ca.empty() ? "" : f.F(ca));
  EXPECT_TRUE(s) << s.error();
  return s.value_or(tp::ServerTLSConfig{});
}

}  // namespace

TEST(TlsConfig, HandshakeTable) {
  struct Case {
    const char* name;
    std::string client_cert, client_ca, server_name, server_cert, server_ca;
    bool ok;
  } cases[] = {
      {"no CA file: a random server pair is accepted", "", "", "example.com", "", "", true},
      {"no CA file: any issuer is accepted", "", "", "other.name", "server-b", "", true},
      {"CA file of the issuer, matching name", "", "ca-a.crt", "localhost", "server-a", "", true},
      {"CA file of the issuer, IP address name", "", "ca-a.crt", "127.0.0.1", "server-a", "", true},
      {"CA file of another issuer", "", "ca-a.crt", "localhost", "server-b", "", false},
      {"CA file of the issuer, wrong name", "", "ca-a.crt", "other.example", "server-a", "", false},
      {"CA file against a random pair", "", "ca-a.crt", "localhost", "", "", false},
      {"CA file without a parsable certificate", "", "junk.crt", "localhost", "server-a", "", false},
      {"unparsable entries are skipped", "", "junk-then-a.crt", "localhost", "server-a", "", true},
      {"server requires a client certificate: none given", "", "", "localhost", "server-a",
       "ca-a.crt", false},
      {"server requires a client certificate: issued by its CA", "client-a", "", "localhost",
       "server-a", "ca-a.crt", true},
      {"server requires a client certificate: another issuer", "client-b", "", "localhost",
       "server-a", "ca-a.crt", false},
      {"both sides verify", "client-a", "ca-a.crt", "localhost", "server-a", "ca-a.crt", true},
      {"a client certificate the server does not ask for", "client-b", "", "x", "", "", true},
  };
  for (const auto& c : cases) {
    std::string failure = Exchange(Client(c.client_cert, c.client_ca, c.server_name),
                                   Server(c.server_cert, c.server_ca));
    if (c.ok) {
      EXPECT_EQ(failure, "") << c.name;
    } else {
      EXPECT_NE(failure, "") << c.name << ": the connection should have been refused";
    }
  }
}

TEST(TlsConfig, BuilderErrors) {
  const auto& f = Files();
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string want;  // start of the error; empty: success
  } cases[] = {
      {"missing certificate file", f.F("nope.crt"), f.F("server-a.key"), "", "open " + f.F("nope.crt") + ": no such file"},
      {"missing CA file", "", "", f.F("nope-ca.crt"), "open " + f.F("nope-ca.crt") + ": no such file"},
      {"key of another certificate", f.F("server-a.crt"), f.F("server-b.key"), "",
       "tls: private key does not match public key"},
      {"certificate file without PEM", f.F("san.ext"), f.F("server-a.key"), "",
       "tls: failed to find any PEM data in certificate input"},
      {"key file without PEM", f.F("server-a.crt"), f.F("san.ext"), "",
       "tls: failed to find any PEM data in key input"},
      {"certificate without key is ignored", f.F("server-a.crt"), "", "", ""},
  };
  for (const auto& c : cases) {
    auto client = tp::NewClientTLSConfig(c.cert, c.key, c.ca, "localhost");
    auto server = tp::NewServerTLSConfig(c.cert, c.key, c.ca);
    for (const auto* err : {client ? nullptr : &client.error(), server ? nullptr : &server.error()}) {
      if (c.want.empty()) {
        EXPECT_EQ(err, nullptr) << c.name << ": " << *err;
      } else {
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_EQ(err->substr(0, c.want.size()), c.want) << c.name;
      }
    }
  }
  auto client = tp::NewClientTLSConfig(f.F("server-a.crt"), "", "", "localhost");
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->certificate) << "a certificate needs its key file too";
  EXPECT_FALSE(client->root_cas) << "no CA file: no verification";
  EXPECT_EQ(client->server_name, "localhost");
}

TEST(TlsConfig, RandomKeyPairShape) {
  auto a = tp::newRandomTLSKeyPair();
  auto b = tp::newRandomTLSKeyPair();
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  EXPECT_NE(a->private_key_pem, b->private_key_pem) << "a new pair on every call";
  EXPECT_EQ(a->private_key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << "PKCS #1 block";

  BIO* bio = BIO_new_mem_buf(a->certificate_pem.data(), static_cast<int>(a->certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_ext_count(cert), 0);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  for (const ASN1_TIME* t : {X509_get0_notBefore(cert), X509_get0_notAfter(cert)}) {
    struct tm tm {};
    ASSERT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    EXPECT_EQ(tm.tm_year + 1900, 1);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);
  }
  EXPECT_EQ(X509_verify(cert, key), 1) << "self-signed";
  X509_free(cert);
}

TEST(TlsConfig, OneWarningWhenTheServerIsNotVerified) {
  tp::ClientTLSConfig verified;
  verified.root_cas = tp::CertPool{};
  tp::ClientTLSConfig unverified;
  ::testing::internal::CaptureStdout();
  tp::WarnIfServerUnverified(verified, "relay.example:7000");
  std::string none = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  tp::WarnIfServerUnverified(unverified, "relay.example:7000");
  tp::WarnIfServerUnverified(unverified, "relay.example:7000");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none, "");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("[W]"), std::string::npos) << out;
  EXPECT_NE(out.find("certificate of server relay.example:7000 is not verified"), std::string::npos) << out;
}

TEST(TlsConfig, EncryptedStreamInsideTls) {
  // The control stream's stacking: TLS to a server with a random pair,
  // then the cipher keyed with the (empty) token in both directions, with
  // the server reading and writing at the same time.
  auto client_ctx = tp::MakeClientContext(tp::NewClientTLSConfig("", "", "", "relay").value());
  auto server_ctx = tp::MakeServerContext(tp::NewServerTLSConfig("", "", "").value());
  ASSERT_TRUE(client_ctx && server_ctx);
  ssl::context cctx = AsioContext(std::move(*client_ctx));
  ssl::context sctx = AsioContext(std::move(*server_ctx));
  using TlsStream = tp::AsioStream<ssl::stream<tcp::socket>>;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Bytes request = ToBytes(std::string(50000, 'q'));
  Bytes server_got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    auto s = std::make_shared<TlsStream>(ssl::stream<tcp::socket>(std::move(sock), sctx));
    co_await s->stream().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    auto enc = tp::NewCryptoReadWriter(*s, "");
    auto exec = co_await asio::this_coro::executor;
    // The reader runs beside the writer; the writer answers once it is done.
    auto read_done = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
    asio::co_spawn(exec, [&, s, read_done, r = enc->get()]() -> asio::awaitable<void> {
      server_got.resize(request.size());
      EXPECT_TRUE(co_await ReadFull(*r, W(server_got)));
      read_done->cancel();
    }, asio::detached);
    EXPECT_TRUE(co_await (*enc)->Write(B(ToBytes("welcome"))));
    co_await read_done->async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(co_await (*enc)->Write(B(ToBytes("bye"))));
  }, asio::detached);

  Bytes client_got = RunCoro(io, [&]() -> asio::awaitable<Bytes> {
    tcp::socket sock(io);
    co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    TlsStream s(ssl::stream<tcp::socket>(std::move(sock), cctx));
    co_await s.stream().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    auto enc = tp::NewCryptoReadWriter(s, "");
    EXPECT_TRUE(co_await (*enc)->Write(B(request)));
    Bytes got(10);
    EXPECT_TRUE(co_await ReadFull(**enc, W(got)));
    // The server closed its socket without a TLS close: the end of data.
    Bytes more(1);
    auto end = co_await (*enc)->ReadSome(W(more));
    EXPECT_EQ(ErrorOf(end), "EOF");
    co_return got;
  }());
  EXPECT_EQ(ToString(client_got), "welcomebye");
  EXPECT_EQ(server_got, request);
}

TEST(BatchedTls, CarriesGatheredWritesBothWaysAgainstAsiosTlsStream) {
  // The batched client against Asio's TLS stream as the server, which echoes
  // what it reads while the client goes on writing: gathered writes of
  // 12-byte heads between payloads of up to 70 KB, read back in small pieces.
  auto client_ctx = tp::MakeClientContext(Client("", "ca-a.crt", "localhost"));
  auto server_ctx = tp::MakeServerContext(Server("server-a", ""));
  ASSERT_TRUE(client_ctx && server_ctx);
  ssl::context sctx = AsioContext(std::move(*server_ctx));
  asio::io_context io;
  auto ends = StreamPair(io);
  LocalSocket server_sock = std::move(ends.second->stream());
  std::shared_ptr<AsyncStream> lower(std::move(ends.first));
  std::vector<Bytes> frames;
  std::size_t total = 0;
  for (int i = 0; i < 120; ++i) {
    frames.push_back(Bytes(12, std::uint8_t(i)));
    Bytes payload(std::size_t(i) * 997 % 70000);
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = std::uint8_t(k * 31 + std::size_t(i));
    frames.push_back(std::move(payload));
  }
  Bytes sent;
  for (const auto& f : frames) sent.insert(sent.end(), f.begin(), f.end()), total += f.size();

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tp::AsioStream<ssl::stream<LocalSocket>> s(ssl::stream<LocalSocket>(std::move(server_sock), sctx));
    auto [hec] = co_await s.stream().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(hec) << hec.message();
    Bytes buf(5000);
    for (std::size_t echoed = 0; echoed < total;) {
      auto n = co_await s.ReadSome(W(buf));
      if (!n) break;
      if (!co_await s.Write(B(std::span(buf).first(*n)))) break;
      echoed += *n;
    }
    s.Close();  // no TLS close: the client sees the end of data
  }, asio::detached);

  auto [back, end] = RunCoro(io, [&]() -> asio::awaitable<std::pair<Bytes, std::string>> {
    auto t = std::make_shared<tp::BatchedTlsStream>(lower, client_ctx->get());
    tp::PrepareClientConnection(t->native_handle(), Client("", "ca-a.crt", "localhost"));
    auto shaken = co_await t->Handshake(true);
    EXPECT_TRUE(shaken) << ErrorOf(shaken);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&, t]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < frames.size(); i += 6) {
        std::vector<std::span<const std::byte>> group;
        for (std::size_t k = i; k < std::min(i + 6, frames.size()); ++k) group.push_back(B(frames[k]));
        EXPECT_TRUE(co_await t->WriteV(group));
      }
    }, asio::detached);
    co_return co_await ReadAll(*t, 7000);
  }());
  EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes came back";
  EXPECT_EQ(end, "EOF");
}

TEST(BatchedTls, HandshakeRefusalSaysWhy) {
  // A server the client does not trust: OpenSSL's reason, as Asio gives it.
  auto client_ctx = tp::MakeClientContext(Client("", "ca-b.crt", "localhost"));
  auto server_ctx = tp::MakeServerContext(Server("server-a", ""));
  ASSERT_TRUE(client_ctx && server_ctx);
  asio::io_context io;
  auto ends = StreamPair(io);
  std::shared_ptr<AsyncStream> client_lower(std::move(ends.first)), server_lower(std::move(ends.second));
  auto server = std::make_shared<tp::BatchedTlsStream>(server_lower, server_ctx->get());
  asio::co_spawn(io, [server]() -> asio::awaitable<void> {
    co_await server->Handshake(false);
    server->Close();
  }, asio::detached);
  auto client = std::make_shared<tp::BatchedTlsStream>(client_lower, client_ctx->get());
  tp::PrepareClientConnection(client->native_handle(), Client("", "ca-b.crt", "localhost"));
  auto shaken = RunCoro(io, client->Handshake(true));
  EXPECT_EQ(ErrorOf(shaken), "certificate verify failed (SSL routines)");
}
