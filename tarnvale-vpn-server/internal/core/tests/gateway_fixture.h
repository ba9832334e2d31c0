/*
 * Derived tests call StartGateway from their set-up; it fills the environment, reads it into the
 * process-wide config, and only then binds and starts the listener on the loop's io, leaving the
 * root URL in base for requests.
 */
#pragma once
// A gateway TLS listener on a free loopback port, with settings built from
// a test environment and a temporary upload folder.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/http/server.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/https/tls_server.h"

namespace tvpn::internal::core {

class GatewayTest : public ::testing::Test {
 protected:
  void StartGateway(bool proxy_protocol = false) {
    std::filesystem::create_directories(tmp / "static");
    setenv("VPN_JWT_SECRET_KEY", "test-jwt-key", 1);
    setenv("VPN_API_SECRET", "0123456789abcdef", 1);
    setenv("VPN_ACCOUNT_PASSWORD_SALT", "0123456789abcdef0123456789abcdef", 1);
    setenv("UPLOAD_FILE_PATH", (tmp / "static").c_str(), 1);
    setenv("COMPANY_NAME", "Smith & Sons", 1);
    setenv("VPN_PROXY_PROTOCOL_ENABLE", proxy_protocol ? "true" : "false", 1);
    auto s = config::FromEnvironment();
    ASSERT_TRUE(s) << s.error();
    config::SetForTest(*s);
    // Port 0 lets the system pick the port, so base can only be built from Port() after the bind.
    auto server = ListenTls(loop.io(), "127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->Start([](std::string e) { ADD_FAILURE() << e; });
    base = "https://127.0.0.1:" + std::to_string(server_->Port());
  }
  uint16_t Port() const { return server_->Port(); }

  // Members are destroyed in reverse order, so server_ goes before the loop it runs on, and tmp
  // goes last.
  tv::testkit::TempDir tmp;
  tv::testkit::IoThread loop;
  std::unique_ptr<tv::http::Server> server_;
  std::string base;
};

}  // namespace tvpn::internal::core
