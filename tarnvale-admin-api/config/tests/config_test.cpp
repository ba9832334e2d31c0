// Admin settings: defaults, the trimming rule, derived URLs, refused empty
// secrets, the upload directory, and the client-address rule.
#include "tarnvale-admin-api/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tadmin::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAllVariables[] = {
    "ADMIN_SERVER_PORT", "ADMIN_SERVER_HOST", "ADMIN_JWT_SECRET_KEY", "ADMIN_ACCOUNT_PASSWORD_SALT",
    "VPN_ACCOUNT_PASSWORD_SALT", "UPLOAD_FILE_PATH", "UPLOAD_FILE_URL_PREFIX", "MONGO_USERNAME",
    "MONGO_PASSWORD", "MONGO_HOST", "MONGO_PORT", "MONGO_DATABASE", "VPN_INTERNAL_IP", "VPN_API_PORT",
    "VPN_API_SECRET", "ADMIN_INITIAL_PASSWORD", "ADMIN_RELAY_SERVICE_URL", "ADMIN_TRUSTED_PROXIES",
    "ADMIN_MAX_CONNECTIONS", "ADMIN_MAX_CONNECTIONS_PER_SOURCE"};

// Every test starts from an environment holding only the supplied values.
class AdminConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kAllVariables) ::unsetenv(k);
    ::setenv("ADMIN_JWT_SECRET_KEY", "jwt-key", 1);
    ::setenv("ADMIN_ACCOUNT_PASSWORD_SALT", "abcdEFGH12345678", 1);
    ::setenv("VPN_ACCOUNT_PASSWORD_SALT", "0123456789abcdef0123456789abcdef", 1);
    ::setenv("VPN_API_SECRET", "0123456789abcdef", 1);
    ::setenv("MONGO_PASSWORD", "pw", 1);
    ::setenv("MONGO_HOST", "db.local", 1);
  }
  void TearDown() override {
    for (const char* k : kAllVariables) ::unsetenv(k);
  }
};

TEST_F(AdminConfigTest, DefaultsAndDerivedValues) {
  auto s = FromEnvironment();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->ListenPort, "8080");
  EXPECT_EQ(s->ListenAddress(), ":8080");  // every interface
  EXPECT_EQ(s->MgoUrl, "mongodb://tarnvale:pw@db.local:27018/tarnvale");
  EXPECT_EQ(s->DataBaseName, "tarnvale");
  EXPECT_EQ(s->StaticFilePath, "./static");
  EXPECT_EQ(s->StaticFileURLPrefix, "/upload/");
  EXPECT_EQ(s->GetVpnOnlineSessionApi, "http://127.0.0.1:8090/v1/adminapi/session/online");
  EXPECT_EQ(s->DisconnectVpnSessionApi, "http://127.0.0.1:8090/v1/adminapi/session/disconnect");
  EXPECT_EQ(s->ReconnectVpnSessionApi, "http://127.0.0.1:8090/v1/adminapi/session/reconnect");
  EXPECT_EQ(s->RelayServiceUrl, "");  // relay tunnel off
  EXPECT_TRUE(s->Proxies.Empty());
  EXPECT_EQ(s->MaxConnections, 4096u);
  EXPECT_EQ(s->MaxConnectionsPerSource, 256u);
}

TEST_F(AdminConfigTest, ValuesAreTrimmedAndBlanksMeanTheDefault) {
  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const Settings&)> check;
  } cases[] = {
      {"MONGO_PORT", " 27017 ", [](auto& s) { return s.MgoUrl == "mongodb://tarnvale:pw@db.local:27017/tarnvale"; }},
      {"UPLOAD_FILE_PATH", "   ", [](auto& s) { return s.StaticFilePath == "./static"; }},
      {"ADMIN_SERVER_PORT", "\t9090\n", [](auto& s) { return s.ListenAddress() == ":9090"; }},
      {"ADMIN_SERVER_HOST", "127.0.0.1", [](auto& s) { return s.ListenAddress() == "127.0.0.1:8080"; }},
      {"MONGO_PASSWORD", "p@ss:w/rd", [](auto& s) { return s.MgoUrl == "mongodb://tarnvale:p%40ss%3Aw%2Frd@db.local:27018/tarnvale"; }},
      {"VPN_INTERNAL_IP", "gw.local", [](auto& s) { return s.GetVpnOnlineSessionApi == "http://gw.local:8090/v1/adminapi/session/online"; }},
      {"ADMIN_MAX_CONNECTIONS", " 100 ", [](auto& s) { return s.MaxConnections == 100; }},
      {"ADMIN_MAX_CONNECTIONS_PER_SOURCE", "8", [](auto& s) { return s.MaxConnectionsPerSource == 8; }},
      {"ADMIN_RELAY_SERVICE_URL", "https://relay.example", [](auto& s) {
         return s.ZelProxyApi == "https://relay.example/api/v1/openapi/client/proxy" &&
                s.SendSmsCodeApi == "https://relay.example/api/v1/openapi/client/sendSMSCode";
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    ::setenv(c.var, c.value, 1);
    auto s = FromEnvironment();
    ASSERT_TRUE(s) << c.var << ": " << s.error();
    EXPECT_TRUE(c.check(*s)) << c.var << "=\"" << c.value << "\"";
  }
}

TEST_F(AdminConfigTest, EmptySecretsAndBadValuesAreRefusedByName) {
  for (const char* var : {"ADMIN_JWT_SECRET_KEY", "ADMIN_ACCOUNT_PASSWORD_SALT", "VPN_ACCOUNT_PASSWORD_SALT",
                          "VPN_API_SECRET"}) {
    SetUp();
    ::setenv(var, "  ", 1);  // blanks only count as empty
    auto s = FromEnvironment();
    ASSERT_FALSE(s) << var;
    EXPECT_TRUE(s.error().starts_with(var)) << s.error();
  }
  struct Bad {
    const char* var;
    const char* value;
    const char* error;
  } bad[] = {
      {"ADMIN_TRUSTED_PROXIES", "10.0.0.0/8, proxy.local",
       "ADMIN_TRUSTED_PROXIES: \"proxy.local\" is not an address or network"},
      {"ADMIN_MAX_CONNECTIONS", "0", "ADMIN_MAX_CONNECTIONS: \"0\" is not a positive whole number"},
      {"ADMIN_MAX_CONNECTIONS", "-5", "ADMIN_MAX_CONNECTIONS: \"-5\" is not a positive whole number"},
      {"ADMIN_MAX_CONNECTIONS_PER_SOURCE", "12k",
       "ADMIN_MAX_CONNECTIONS_PER_SOURCE: \"12k\" is not a positive whole number"},
  };
  for (const auto& b : bad) {
    SetUp();
    ::setenv(b.var, b.value, 1);
    auto s = FromEnvironment();
    ASSERT_FALSE(s) << b.var << "=" << b.value;
    EXPECT_EQ(s.error(), b.error);
  }
}

TEST_F(AdminConfigTest, UploadDirectory) {
  const fs::path dir = fs::temp_directory_path() / ("tadmin-cfg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  // The environment's value wins over .env.
  std::ofstream(dir / ".env") << "UPLOAD_FILE_PATH=from-dotenv\nADMIN_SERVER_PORT=7000\n";
  ::setenv("UPLOAD_FILE_PATH", "up/nested", 1);
  const mode_t old = ::umask(022);
  auto r = Load();
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Get().ListenPort, "7000");
  struct stat st{};
  ASSERT_EQ(::stat("up/nested", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists("from-dotenv"));

  std::ofstream("plain-file") << "x";
  ::setenv("UPLOAD_FILE_PATH", "plain-file", 1);
  r = Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建上传文件目录失败:  mkdir plain-file: ")) << r.error();
  ::unsetenv("ADMIN_SERVER_PORT");
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(TrustedProxies, ClientAddress) {
  struct Case {
    const char* trusted;
    const char* peer;
    const char* xff;
    const char* real_ip;
    const char* want;
  } cases[] = {
      // No trusted proxy: forged headers are never believed.
      {"", "203.0.113.9:5000", "198.51.100.7", "198.51.100.8", "203.0.113.9"},
      // Behind a listed proxy, the client it appended.
      {"203.0.113.9", "203.0.113.9:5000", "198.51.100.7, 203.0.113.9", "", "198.51.100.7"},
      {"203.0.113.0/24", "203.0.113.9:5000", "198.51.100.6, 198.51.100.7, 203.0.113.1", "", "198.51.100.7"},
      // A peer outside the list is taken as it is.
      {"203.0.113.0/24", "192.0.2.1:5000", "198.51.100.7", "", "192.0.2.1"},
      // All entries trusted: the leftmost one.
      {"203.0.113.0/24", "203.0.113.9:1", "203.0.113.5, 203.0.113.6", "", "203.0.113.5"},
      // A malformed entry ends that header; X-Real-IP is tried next.
      {"203.0.113.9", "203.0.113.9:1", "198.51.100.7, junk", "198.51.100.8", "198.51.100.8"},
      {"203.0.113.9", "203.0.113.9:1", "", "198.51.100.8", "198.51.100.8"},
      {"203.0.113.9", "203.0.113.9:1", "junk", "", "203.0.113.9"},
      // IPv6 peers and networks.
      {"2001:db8::/32", "[2001:db8::5]:443", "198.51.100.7", "", "198.51.100.7"},
      {"", "[2001:db8::5]:443", "", "", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    auto p = TrustedProxies::Parse(c.trusted);
    ASSERT_TRUE(p) << c.trusted;
    EXPECT_EQ(p->ClientIp(c.peer, c.xff, c.real_ip), c.want) << c.trusted << " | " << c.peer << " | " << c.xff;
  }
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "2001:db8::/129", "host", "10.0.0.1/8x"})
    EXPECT_FALSE(TrustedProxies::Parse(bad)) << bad;
}

}  // namespace
}  // namespace tadmin::config
