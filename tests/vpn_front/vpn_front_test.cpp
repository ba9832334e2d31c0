// tarnvale-vpn-server started in a temporary working folder with a
// generated .env: its HTTPS front, its certificate pair, its start failures.
#include <netinet/in.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/testkit/testkit.h"
#include "tarnvale-vpn-server/config/config.h"

namespace {

namespace fs = std::filesystem;
using tv::testkit::Curl;
using tv::testkit::Process;
using tv::testkit::ReadFile;
using tv::testkit::TempDir;

const std::string kBinary = std::string(TV_BINARY_DIR) + "/bin/tarnvale-vpn-server";
constexpr const char* kCompany = "Acme & Co";

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

// The profile the gateway must serve for these settings, built by the
// settings code itself.
std::string ExpectedProfileHash() {
  setenv("VPN_JWT_SECRET_KEY", "k", 1);
  setenv("VPN_API_SECRET", "0123456789abcdef", 1);
  setenv("VPN_ACCOUNT_PASSWORD_SALT", "0123456789abcdef0123456789abcdef", 1);
  setenv("COMPANY_NAME", kCompany, 1);
  auto s = tvpn::config::FromEnvironment();
  for (const char* v : {"VPN_JWT_SECRET_KEY", "VPN_API_SECRET", "VPN_ACCOUNT_PASSWORD_SALT", "COMPANY_NAME"})
    unsetenv(v);
  return s ? s->ProfileXMLHash : "";
}

class VpnFront : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBinary)) GTEST_SKIP() << "no gateway binary at " << kBinary;
    port = FreePort();
    WriteEnv(true);
  }

  // With `with_jwt_key` false the signing key is left out.
  void WriteEnv(bool with_jwt_key) {
    std::string env = fmt::format("# test deployment\nVPN_SERVER_PORT={}\nCOMPANY_NAME=\"{}\"\n", port, kCompany);
    env += "VPN_API_SECRET=0123456789abcdef\nVPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef\n";
    if (with_jwt_key) env += "VPN_JWT_SECRET_KEY=4f1c2a\n";
    tv::testkit::WriteFile(work / ".env", env);
  }

  std::unique_ptr<Process> Start() {
    auto p = std::make_unique<Process>(std::vector<std::string>{kBinary}, work.path());
    EXPECT_TRUE(p->WaitForOutput(fmt::format("vpn server :{}\n", port), std::chrono::seconds(30)))
        << p->Out() << p->Err();
    return p;
  }

  // The leaf certificate the listener presents, in PEM.
  std::string ServedCertificate() {
    auto run = tv::testkit::Run({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port)});
    std::smatch m;
    static const std::regex kPem("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----\n");
    return std::regex_search(run.out, m, kPem) ? m.str() : "";
  }

  TempDir work;
  uint16_t port = 0;
};

TEST_F(VpnFront, ServesTheFrontAndKeepsItsCertificatePair) {
  const std::string url = fmt::format("https://127.0.0.1:{}", port);
  auto first = Start();

  auto profile = Curl("GET", url + "/profile.xml");
  EXPECT_EQ(profile.status, 200) << profile.err;
  EXPECT_NE(profile.body.find("<HostName>Acme & Co</HostName>"), std::string::npos) << profile.body;
  EXPECT_EQ(Sha1Hex(profile.body), ExpectedProfileHash());
  EXPECT_EQ(profile.Header("X-Xss-Protection"), "1;mode=block");

  auto status = Curl("GET", url + "/api/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "tarnvale-vpn: 0.0.1");

  // The first start generated the pair, private to the gateway.
  const fs::path cert = work / "conf" / "vpn_cert.pem", key = work / "conf" / "vpn_cert.key";
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
  for (const auto& f : {cert, key}) {
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::string cert_pem = ReadFile(cert), key_pem = ReadFile(key);
  const std::string served = ServedCertificate();
  EXPECT_EQ(served, cert_pem);
  first->Stop();

  // A second start reuses it.
  auto second = Start();
  EXPECT_EQ(ReadFile(cert), cert_pem);
  EXPECT_EQ(ReadFile(key), key_pem);
  EXPECT_EQ(ServedCertificate(), served);
  EXPECT_EQ(Curl("GET", url + "/api/v1/status").body, "tarnvale-vpn: 0.0.1");
}

TEST_F(VpnFront, StartFailuresEndWithStatusOne) {
  // The port is taken: the listener logs the error with a date and stops.
  auto running = Start();
  Process again({kBinary}, work.path());
  EXPECT_EQ(again.Wait(std::chrono::seconds(30)), 1);
  static const std::regex kLogged(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :\d+: bind: .+\n$)");
  EXPECT_TRUE(std::regex_match(again.Err(), kLogged)) << again.Err();
  EXPECT_EQ(again.Out().find("vpn server"), std::string::npos);
  running->Stop();

  // A secret without a value: one line naming it, before any port is opened.
  WriteEnv(false);
  Process unset({kBinary}, work.path());
  EXPECT_EQ(unset.Wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(unset.Out().find("VPN_JWT_SECRET_KEY"), std::string::npos) << unset.Out();
  EXPECT_EQ(unset.Out().find("vpn server"), std::string::npos);
}

}  // namespace
