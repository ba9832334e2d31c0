#include "tarnvale-vpn-server/config/config.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace tvpn::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAllVariables[] = {
    "VPN_API_PORT", "COMPANY_NAME", "GATEWAY_ADDRESS", "UPLOAD_FILE_PATH",
    "UPLOAD_FILE_URL_PREFIX", "MONGO_USERNAME", "MONGO_PASSWORD", "MONGO_HOST", "MONGO_PORT",
    "MONGO_DATABASE", "VPN_IPTABLES_NAT", "VPN_ACCOUNT_PASSWORD_SALT", "VPN_JWT_SECRET_KEY",
    "VPN_API_SECRET", "VPN_SERVER_PORT", "VPN_DTLS_PORT", "VPN_DTLS_ENABLE",
    "VPN_PROXY_PROTOCOL_ENABLE", "VPN_CERT_DIR", "VPN_CERT_FILE", "VPN_CERT_KEY",
    "VPN_IPV4_MASTER", "VPN_IPV4_CIDR", "VPN_IPV4_GATEWAY", "VPN_IPV4_START", "VPN_IPV4_END",
    "VPN_MAX_CLIENT", "VPN_MAX_USER_CLIENT", "VPN_KEEPALIVE", "VPN_DPD", "VPN_MOBILE_KEEPALIVE",
    "VPN_MOBILE_DPD", "VPN_MTU", "VPN_DEFAULT_DOMAIN", "VPN_IDLE_TIMEOUT", "VPN_SESSION_TIMEOUT",
    "VPN_ACCESS_AUDIT_ENABLE", "VPN_ACCESS_AUDIT_INTERVAL", "VPN_COMPRESSION_ENABLE",
    "VPN_MIN_COMPRESS_SIZE"};

// Every test starts from an environment holding only the three secrets.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kAllVariables) ::unsetenv(k);
    ::setenv("VPN_ACCOUNT_PASSWORD_SALT", "0123456789abcdef0123456789abcdef", 1);
    ::setenv("VPN_JWT_SECRET_KEY", "jwt-key", 1);
    ::setenv("VPN_API_SECRET", "0123456789abcdef", 1);
    ::setenv("MONGO_PASSWORD", "pw", 1);
    ::setenv("MONGO_HOST", "db.local", 1);
  }
  void TearDown() override {
    for (const char* k : kAllVariables) ::unsetenv(k);
  }
};

TEST_F(ConfigTest, DefaultsWithEmptyEnvironment) {
  auto s = FromEnvironment();
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->AdminApiAddr, ":8090");
  EXPECT_EQ(s->CompanyName, "Tarnvale");
  EXPECT_EQ(s->VPNAddress, "localhost");
  EXPECT_EQ(s->StaticFilePath, "./static");
  EXPECT_EQ(s->StaticFileURLPrefix, "/upload/");
  EXPECT_EQ(s->MgoUrl, "mongodb://admin:pw@db.local:27017/tarnvale");
  EXPECT_EQ(s->DataBaseName, "tarnvale");
  EXPECT_TRUE(s->IptablesNat);
  EXPECT_EQ(s->ServerAddr, ":8560");
  EXPECT_EQ(s->ServerDTLSAddr, ":8560");
  EXPECT_FALSE(s->ServerDTLS);
  EXPECT_FALSE(s->ProxyProtocol);
  EXPECT_EQ(s->CertFile, "conf/vpn_cert.pem");
  EXPECT_EQ(s->CertKey, "conf/vpn_cert.key");
  EXPECT_EQ(s->Ipv4Master, "eth0");
  EXPECT_EQ(s->Ipv4CIDR, "10.100.0.0/20");
  EXPECT_EQ(s->Ipv4Gateway, "10.100.0.1");
  EXPECT_EQ(s->Ipv4Start, "10.100.0.2");
  EXPECT_EQ(s->Ipv4End, "10.100.15.254");
  const std::array<std::pair<int64_t, int64_t>, 12> numbers{{
      {s->MaxClient, 200}, {s->MaxAccountClient, 3}, {s->CstpKeepalive, 20}, {s->CstpDpd, 30},
      {s->MobileKeepalive, 40}, {s->MobileDpd, 60}, {s->Mtu, 1460}, {s->IdleTimeout, 0},
      {s->SessionTimeout, 3600}, {s->AuditCacheInterval, 600}, {s->NoCompressLimit, 256},
      {s->DefaultDomain.size(), 0}}};
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(numbers[i].first, numbers[i].second) << "number #" << i;
  EXPECT_TRUE(s->AccessAuditEnable);
  EXPECT_FALSE(s->Compression);
}

struct ValueCase {
  const char* why;
  const char* variable;
  const char* value;
  std::function<bool(const Settings&)> check;
};

TEST_F(ConfigTest, ParsingTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const ValueCase cases[] = {
      {"value is not trimmed", "VPN_MAX_CLIENT", " 200", [](auto& s) { return s.MaxClient == 0; }},
      {"trailing blank also breaks it", "VPN_MAX_CLIENT", "200 ", [](auto& s) { return s.MaxClient == 0; }},
      {"plus sign", "VPN_MAX_CLIENT", "+7", [](auto& s) { return s.MaxClient == 7; }},
      {"negative", "VPN_IDLE_TIMEOUT", "-5", [](auto& s) { return s.IdleTimeout == -5; }},
      {"not a number", "VPN_MTU", "abc", [](auto& s) { return s.Mtu == 0; }},
      {"hex is not decimal", "VPN_MTU", "0x10", [](auto& s) { return s.Mtu == 0; }},
      {"digit separators refused", "VPN_MTU", "1_400", [](auto& s) { return s.Mtu == 0; }},
      {"lone sign", "VPN_MTU", "-", [](auto& s) { return s.Mtu == 0; }},
      {"above range gives the bound", "VPN_MTU", "99999999999999999999", [=](auto& s) { return s.Mtu == kMax; }},
      {"exact upper bound", "VPN_MTU", "9223372036854775807", [=](auto& s) { return s.Mtu == kMax; }},
      {"exact lower bound", "VPN_MTU", "-9223372036854775808", [=](auto& s) { return s.Mtu == kMin; }},
      {"below range gives the bound", "VPN_MTU", "-9223372036854775809", [=](auto& s) { return s.Mtu == kMin; }},
      {"switch exact true", "VPN_DTLS_ENABLE", "true", [](auto& s) { return s.ServerDTLS; }},
      {"switch capital", "VPN_DTLS_ENABLE", "True", [](auto& s) { return !s.ServerDTLS; }},
      {"switch digit", "VPN_PROXY_PROTOCOL_ENABLE", "1", [](auto& s) { return !s.ProxyProtocol; }},
      {"switch leading blank", "VPN_COMPRESSION_ENABLE", " true", [](auto& s) { return !s.Compression; }},
      {"default-on switch turned off", "VPN_IPTABLES_NAT", "false", [](auto& s) { return !s.IptablesNat; }},
      {"default-on switch off by anything else", "VPN_ACCESS_AUDIT_ENABLE", "yes", [](auto& s) { return !s.AccessAuditEnable; }},
      {"empty means default", "VPN_IPTABLES_NAT", "", [](auto& s) { return s.IptablesNat; }},
      {"port prefix", "VPN_SERVER_PORT", "443", [](auto& s) { return s.ServerAddr == ":443"; }},
      {"absolute cert dir", "VPN_CERT_DIR", "/etc/vpn//", [](auto& s) { return s.CertFile == "/etc/vpn/vpn_cert.pem"; }},
      {"dot elements resolved", "VPN_CERT_DIR", "./a/./b/../c", [](auto& s) { return s.CertKey == "a/c/vpn_cert.key"; }},
      {"absolute file name stays below the dir", "VPN_CERT_FILE", "/x.pem", [](auto& s) { return s.CertFile == "conf/x.pem"; }},
      {"file name may climb out", "VPN_CERT_KEY", "../k.key", [](auto& s) { return s.CertKey == "k.key"; }},
      {"password escaped in the URL", "MONGO_PASSWORD", "p@ss:w/rd?#%",
       [](auto& s) { return s.MgoUrl == "mongodb://admin:p%40ss%3Aw%2Frd%3F%23%25@db.local:27017/tarnvale"; }},
      {"user escaped in the URL", "MONGO_USERNAME", "a b@c",
       [](auto& s) { return s.MgoUrl == "mongodb://a%20b%40c:pw@db.local:27017/tarnvale"; }},
      {"database name in URL and value", "MONGO_DATABASE", "other",
       [](auto& s) { return s.DataBaseName == "other" && s.MgoUrl.ends_with(":27017/other"); }},
      {"interface with dot and dash", "VPN_IPV4_MASTER", "ens3.100-x", [](auto& s) { return s.Ipv4Master == "ens3.100-x"; }},
  };
  for (const auto& c : cases) {
    SetUp();
    ::setenv(c.variable, c.value, 1);
    auto s = FromEnvironment();
    ASSERT_TRUE(s.has_value()) << c.why << ": " << s.error();
    EXPECT_TRUE(c.check(*s)) << c.why << " (" << c.variable << "=\"" << c.value << "\")";
  }
}

TEST_F(ConfigTest, RefusedValuesNameTheSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {"VPN_JWT_SECRET_KEY", ""},
      {"VPN_API_SECRET", ""},
      {"VPN_ACCOUNT_PASSWORD_SALT", ""},
      {"VPN_IPV4_MASTER", "eth0;reboot"},
      {"VPN_IPV4_MASTER", "$(id)"},
      {"VPN_IPV4_MASTER", "eth0 -j DROP"},
      {"VPN_IPV4_MASTER", "-eth0"},
      {"VPN_IPV4_MASTER", "averyveryverylong0"},
      {"VPN_IPV4_MASTER", "eth0\nx"},
      {"VPN_IPV4_CIDR", "10.100.0.0/20;ls"},
      {"VPN_IPV4_CIDR", "10.100.0.0/33"},
      {"VPN_IPV4_CIDR", "10.100.0.0"},
      {"VPN_IPV4_CIDR", "10.100.0/20"},
      {"VPN_IPV4_CIDR", "10.100.0.0/"},
      {"VPN_IPV4_GATEWAY", "10.100.0.1`id`"},
      {"VPN_IPV4_START", "10.100.0.2 "},
      {"VPN_IPV4_END", "10.100.15.256"},
  };
  for (const auto& [variable, value] : cases) {
    SetUp();
    if (*value == '\0')
      ::unsetenv(variable);
    else
      ::setenv(variable, value, 1);
    auto s = FromEnvironment();
    ASSERT_FALSE(s.has_value()) << variable << "=\"" << value << "\" was accepted";
    EXPECT_EQ(s.error().rfind(variable, 0), 0u) << s.error();
    EXPECT_EQ(s.error().find('\n'), std::string::npos) << s.error();
  }
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(ConfigTest, ProfileXmlAndItsHash) {
  ::setenv("COMPANY_NAME", "Acme", 1);
  ::setenv("GATEWAY_ADDRESS", "vpn.acme.test", 1);
  auto s = FromEnvironment();
  ASSERT_TRUE(s.has_value()) << s.error();
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(s->ProfileXML.c_str()));
  auto root = doc.child("AnyConnectProfile");
  EXPECT_STREQ(root.attribute("xmlns").value(), "http://schemas.xmlsoap.org/encoding/");
  EXPECT_STREQ(root.attribute("xsi:schemaLocation").value(),
               "http://schemas.xmlsoap.org/encoding/ AnyConnectProfile.xsd");
  auto init = root.child("ClientInitialization");
  EXPECT_STREQ(init.child("LocalLanAccess").attribute("UserControllable").value(), "true");
  EXPECT_STREQ(init.child("CertificateMatch").child("KeyUsage").child_value("MatchKey"),
               "Digital_Signature");
  auto entries = root.child("ServerList").children("HostEntry");
  ASSERT_EQ(std::distance(entries.begin(), entries.end()), 1);
  EXPECT_STREQ(root.child("ServerList").child("HostEntry").child_value("HostName"), "Acme");
  EXPECT_STREQ(root.child("ServerList").child("HostEntry").child_value("HostAddress"),
               "vpn.acme.test");

  // The hash covers the served bytes: compare with openssl over the same bytes.
  auto path = fs::temp_directory_path() / ("tv-profile-" + std::to_string(::getpid()) + ".xml");
  std::ofstream(path, std::ios::binary) << s->ProfileXML;
  std::string dgst = Capture("openssl dgst -sha1 -r " + path.string());
  fs::remove(path);
  EXPECT_EQ(dgst.substr(0, 40), s->ProfileXMLHash);
}

TEST_F(ConfigTest, CompanyNameInsertedUnchanged) {
  ::setenv("COMPANY_NAME", "A&B <x>", 1);
  auto s = FromEnvironment();
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->ProfileXML.find("<HostName>A&B <x></HostName>"), std::string::npos);
  auto plain = s->ProfileXMLHash;
  ::setenv("COMPANY_NAME", "A&B <y>", 1);
  EXPECT_NE(FromEnvironment()->ProfileXMLHash, plain);
}

// Load() works in the current directory: run it inside a temporary one.
class ConfigLoadTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("tv-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    ConfigTest::TearDown();
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path old_, dir_;
};

TEST_F(ConfigLoadTest, DotEnvMergedAndCertDirsPrivate) {
  ::setenv("VPN_MTU", "", 1);  // present but empty: the file must not replace it
  ::unsetenv("VPN_JWT_SECRET_KEY");
  std::ofstream(".env") << "VPN_MTU=1300\nVPN_JWT_SECRET_KEY='from file'\n"
                           "VPN_CERT_DIR=certs/a\nVPN_CERT_KEY=../b/key.pem\n";
  auto r = Load();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(Get().Mtu, 1460);
  EXPECT_EQ(Get().JwtSecretKey, "from file");
  EXPECT_EQ(Get().CertFile, "certs/a/vpn_cert.pem");
  EXPECT_EQ(Get().CertKey, "certs/b/key.pem");
  EXPECT_EQ(Mode("certs/a"), 0700u);
  EXPECT_EQ(Mode("certs/b"), 0700u);
  EXPECT_TRUE(CertHash().empty());
  ::unsetenv("VPN_CERT_DIR");
  ::unsetenv("VPN_CERT_KEY");
}

TEST_F(ConfigLoadTest, CertDirThatIsAFileFails) {
  std::ofstream("plain") << "x";
  ::setenv("VPN_CERT_DIR", "plain/sub", 1);
  auto r = Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("创建证书文件所在目录失败:  mkdir plain: ", 0), 0u) << r.error();

  ::setenv("VPN_CERT_DIR", ".", 1);
  ::setenv("VPN_CERT_KEY", "plain/key.pem", 1);
  r = Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("创建证书密钥所在目录失败:  mkdir plain: ", 0), 0u) << r.error();
}

TEST_F(ConfigLoadTest, MalformedDotEnvIgnored) {
  ::unsetenv("VPN_API_SECRET");
  std::ofstream(".env") << "VPN_API_SECRET=abc\nBROKEN LINE\n";
  auto r = Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("VPN_API_SECRET", 0), 0u) << r.error();
}

}  // namespace
}  // namespace tvpn::config
