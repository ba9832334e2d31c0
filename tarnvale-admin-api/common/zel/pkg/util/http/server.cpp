/*
 * Builds the admin web server from its settings and runs it on lib/http. New does the work that
 * can fail, in order: it sets up router and authentication, loads the certificate, adds the
 * profiling routes and then binds the port. The caller adds its own routes through Helper and
 * calls Run to start serving. Router and middleware are kept in the object, so Helper hands out
 * the same ones the listener uses.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/http/server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/http/file_server.h"
#include "lib/http/server.h"
#include "lib/tls/owned.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/http_auth_middleware.h"

namespace tadmin::common::zel::pkg::util::http {

namespace {

namespace asio = boost::asio;
using errors::Fail;

// The one certificate (with its chain) and key the TLS listener presents.
struct KeyPair {
  std::vector<tv::tls::X509Ptr> chain;
  tv::tls::KeyPtr key;
};

// Reads certificates until no further PEM block parses, the first being the leaf, then the key,
// and compares the key with the leaf alone. An open error names the file it concerns.
errors::Result<std::shared_ptr<KeyPair>> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto pair = std::make_shared<KeyPair>();
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (!f) return Fail("open " + cert_file + ": " + std::strerror(errno));
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) pair->chain.emplace_back(c);
  std::fclose(f);
  if (pair->chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  f = std::fopen(key_file.c_str(), "r");
  if (!f) return Fail("open " + key_file + ": " + std::strerror(errno));
  pair->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!pair->key) return Fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(pair->chain.front().get(), pair->key.get()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  return pair;
}

// Puts the pair on one connection. The leaf goes in first because the key is checked against it
// and the chain certificates are attached to it. Each OpenSSL call here takes its own reference,
// so kp stays usable for the next connection.
bool Install(SSL* ssl, const KeyPair& kp) {
  if (SSL_use_certificate(ssl, kp.chain.front().get()) != 1) return false;
  if (SSL_use_PrivateKey(ssl, kp.key.get()) != 1) return false;
  for (std::size_t i = 1; i < kp.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, kp.chain[i].get()) != 1) return false;
  }
  return true;
}

// Profiling pages exist in name only: a C++ program has no such runtime
// handlers, so they answer 501 behind the authentication.
asio::awaitable<void> NoProfiling(tv::http::Context& c) {
  c.res.status = 501;
  c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  c.res.body = "profiling is not available in this program\n";
  co_return;
}

}  // namespace

std::string ListenAddress(const std::string& addr, int port) {
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

errors::Result<std::unique_ptr<Server>> Server::New(asio::io_context& io, const config::v1::WebServerConfig& cfg) {
  std::unique_ptr<Server> s(new Server());
  s->assets_dir_ = cfg.AssetsDir;
  s->addr_ = ListenAddress(cfg.Addr, cfg.Port);
  s->router_ = std::make_shared<tv::http::Router>();
  s->router_->RedirectUncleanPaths(false);
  s->auth_middleware_ = net::NewHTTPAuthMiddleware(cfg.User, cfg.Password).SetAuthFailDelay(kAuthFailDelay).Middleware();

  tv::http::ServerOptions opt;
  opt.read_timeout = kDefaultReadTimeout;
  opt.idle_timeout = kDefaultReadTimeout;
  opt.handshake_timeout = kDefaultReadTimeout;
  opt.write_timeout = kDefaultWriteTimeout;
  if (cfg.TLS) {
    auto kp = LoadKeyPair(cfg.TLS->CertFile, cfg.TLS->KeyFile);
    // Returning here, before Listen, means a bad certificate leaves no port bound.
    if (!kp) return std::unexpected(kp.error());
    tv::http::TlsOptions tls;
    tls.alpn = {"http/1.1"};
    // The handler shares ownership of the pair, which keeps it alive as long as connections may
    // ask for it, and gives the same certificate whatever server name the client sends.
    tls.select_certificate = [kp = *kp](SSL* ssl, std::string_view) { return Install(ssl, *kp); };
    opt.tls = std::move(tls);
  }
  if (cfg.PprofEnable) {
    // A group of its own, so the authentication covers these pages without being forced on routes
    // added later.
    auto pprof = s->router_->NewGroup("");
    pprof.Use(s->auth_middleware_);
    for (const char* path : {"/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol",
                             "/debug/pprof/trace"}) {
      pprof.Handle(std::vector<std::string>{}, path, NoProfiling);
    }
    pprof.HandlePrefix({}, "/debug/pprof/", NoProfiling);
  }
  auto hs = tv::http::Server::Listen(io, s->addr_, s->router_, std::move(opt));
  if (!hs) return Fail(hs.error());
  s->hs_ = std::move(*hs);
  return s;
}

Server::~Server() { Close(); }

RouterRegisterHelper Server::Helper() { return RouterRegisterHelper{router_.get(), assets_dir_, auth_middleware_}; }

void Server::Run(std::function<void(std::string)> on_exit) {
  if (hs_) hs_->Start(std::move(on_exit));
}

// Afterwards Port gives 0 and Run does nothing; a second call, such as the destructor's, has
// nothing left to do.
void Server::Close() { hs_.reset(); }

std::uint16_t Server::Port() const { return hs_ ? hs_->Port() : 0; }

}  // namespace tadmin::common::zel::pkg::util::http
