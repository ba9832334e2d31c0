// tarnvale-vpn-server started in a temporary working folder with a
// generated .env: its HTTPS front, its certificate pair, its start failures.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <tuple>

#include <bson/bson.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testkit/docstore_process.h"
#include "lib/testkit/http_framing.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/common/mongo/session.h"

namespace {

namespace fs = std::filesystem;
using tv::testkit::Curl;
using tv::testkit::Process;
using tv::testkit::ReadFile;
using tv::testkit::TempDir;

const std::string kBinary = std::string(TV_BINARY_DIR) + "/bin/tarnvale-vpn-server";
constexpr const char* kCompany = "Acme & Co";
constexpr const char* kDbUser = "gateway";
constexpr const char* kDbPassword = "p@ss:w/rd%1";  // percent-encoded into the database URL


// True when a UDP socket can take the port on every interface.
bool UdpPortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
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
    auto db = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
    ASSERT_TRUE(db) << db.error();
    docstore = std::move(*db);
    PickPorts();
    WriteEnv(true);
  }

  void PickPorts() {
    port = tv::testkit::FreeLoopbackPort();
    api_port = tv::testkit::FreeLoopbackPort();
    dtls_port = tv::testkit::FreeLoopbackPort(SOCK_DGRAM);
  }

  // With `with_jwt_key` false the signing key is left out.
  void WriteEnv(bool with_jwt_key, const std::string& db_password = kDbPassword) {
    env_jwt_key = with_jwt_key;
    env_db_password = db_password;
    std::string env = fmt::format("# test deployment\nVPN_SERVER_PORT={}\nCOMPANY_NAME=\"{}\"\n", port, kCompany);
    env += fmt::format("VPN_API_PORT={}\nVPN_DTLS_PORT={}\nVPN_DTLS_ENABLE={}\n", api_port, dtls_port, dtls);
    env += "VPN_API_SECRET=0123456789abcdef\nVPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef\n";
    if (with_jwt_key) env += "VPN_JWT_SECRET_KEY=4f1c2a\n";
    env += "VPN_IPTABLES_NAT=false\n";  // the host's own rules stay untouched
    env += fmt::format("MONGO_HOST=127.0.0.1\nMONGO_PORT={}\nMONGO_USERNAME={}\nMONGO_PASSWORD={}\nMONGO_DATABASE=gw\n",
                       docstore->Port(), kDbUser, db_password);
    tv::testkit::WriteFile(work / ".env", env);
  }

  // A chosen port is free only until the gateway binds it: when another
  // process took one in between (or while the gateway was stopped), the
  // start is tried again on new ports, so read `port` after this.
  std::unique_ptr<Process> Start() {
    for (int attempt = 1;; ++attempt) {
      auto p = std::make_unique<Process>(std::vector<std::string>{kBinary}, work.path());
      const bool up = p->WaitForOutput(fmt::format("vpn server :{}\n", port), std::chrono::seconds(30));
      if (up || attempt == 5 || p->Wait(std::chrono::seconds(0)) == -1 ||
          p->Err().find("already in use") == std::string::npos) {
        EXPECT_TRUE(up) << p->Out() << p->Err();
        return p;
      }
      PickPorts();
      WriteEnv(env_jwt_key, env_db_password);
    }
  }

  // The leaf certificate the listener presents, in PEM.
  std::string ServedCertificate() {
    auto run = tv::testkit::Run({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port)});
    std::smatch m;
    static const std::regex kPem("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----\n");
    return std::regex_search(run.out, m, kPem) ? m.str() : "";
  }

  TempDir work;
  uint16_t port = 0, api_port = 0, dtls_port = 0;
  bool dtls = false;
  bool env_jwt_key = true;
  std::string env_db_password = kDbPassword;
  std::unique_ptr<tv::testkit::DocstoreProcess> docstore;
};

TEST_F(VpnFront, ServesTheFrontAndKeepsItsCertificatePair) {
  if (geteuid() != 0) GTEST_SKIP() << "the gateway probes a TUN device before it serves: needs root";
  auto first = Start();
  std::string url = fmt::format("https://127.0.0.1:{}", port);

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
  url = fmt::format("https://127.0.0.1:{}", port);
  EXPECT_EQ(ReadFile(cert), cert_pem);
  EXPECT_EQ(ReadFile(key), key_pem);
  EXPECT_EQ(ServedCertificate(), served);
  EXPECT_EQ(Curl("GET", url + "/api/v1/status").body, "tarnvale-vpn: 0.0.1");
}

TEST_F(VpnFront, StartsTheInternalApiAndDtlsOnlyWhenEnabled) {
  if (geteuid() != 0) GTEST_SKIP() << "the gateway probes a TUN device before it serves: needs root";
  for (bool with_dtls : {false, true}) {
    SCOPED_TRACE(with_dtls ? "DTLS on" : "DTLS off");
    dtls = with_dtls;
    WriteEnv(true);
    auto gw = Start();
    ASSERT_TRUE(gw->WaitForOutput(fmt::format("admin api server :{}\n", api_port), std::chrono::seconds(10)))
        << gw->Out();
    if (with_dtls) {
      ASSERT_TRUE(gw->WaitForOutput(fmt::format("listen DTLS server :{}\n", dtls_port), std::chrono::seconds(10)))
          << gw->Out();
    } else {
      EXPECT_EQ(gw->Out().find("DTLS"), std::string::npos) << gw->Out();
    }
    EXPECT_EQ(UdpPortFree(dtls_port), !with_dtls);

    const std::string path = "/v1/adminapi/session/online";
    const std::string query =
        fmt::format("appId=tarnvale-admin-api&nonce=65a1b2c3d4e5f60718293a4b&timestamp={}", std::time(nullptr));
    const std::string sign = Md5Hex(path + "?" + query + "0123456789abcdef");
    auto online = Curl("GET", fmt::format("http://127.0.0.1:{}{}?{}", api_port, path, query), {"-H", "Sign: " + sign});
    ASSERT_EQ(online.status, 200) << online.err;
    auto reply = nlohmann::json::parse(online.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << online.body;
    EXPECT_EQ(reply.value("success", false), true) << online.body;
    EXPECT_EQ(reply["result"], nlohmann::json::array()) << online.body;

    auto unsigned_req = Curl("GET", fmt::format("http://127.0.0.1:{}{}?{}", api_port, path, query));
    auto refused = nlohmann::json::parse(unsigned_req.body, nullptr, false);
    EXPECT_TRUE(refused.is_object() && !refused.value("success", true)) << unsigned_req.body;
    gw->Stop();
  }
}

// Raw requests whose length could be read two ways, on the TLS port (which
// also carries the XML login and the tunnel's CONNECT) and on the internal
// API: each is answered once and the connection closed, so the request
// hidden behind it is never served.
TEST_F(VpnFront, BothPortsReadEachRequestOneWay) {
  if (geteuid() != 0) GTEST_SKIP() << "the gateway probes a TUN device before it serves: needs root";
  auto gw = Start();
  ASSERT_TRUE(gw->WaitForOutput(fmt::format("admin api server :{}\n", api_port), std::chrono::seconds(10)))
      << gw->Out();
  for (const auto& [what, at, tls] : {std::tuple{"TLS port", port, true}, std::tuple{"internal API", api_port, false}}) {
    for (const auto& c : tv::testkit::FramingCases("/framing-probe", "127.0.0.1")) {
      SCOPED_TRACE(std::string(what) + ": " + c.name);
      auto got = tv::testkit::RawExchange(at, c.wire, tls);
      EXPECT_TRUE(got.closed) << got.bytes;
      const std::vector<int> want = c.status ? std::vector<int>{c.status} : std::vector<int>{404, 404};
      EXPECT_EQ(got.statuses, want) << got.bytes;
    }
  }
  EXPECT_EQ(Curl("GET", fmt::format("https://127.0.0.1:{}/api/v1/status", port)).status, 200);
  gw->Stop();
  EXPECT_NE(gw->Err().find("http: refused a request from 127.0.0.1:"), std::string::npos) << gw->Err();
}

TEST_F(VpnFront, StartFailuresEndWithStatusOne) {
  // The port is taken: the listener logs the error with a date and stops.
  auto running = Start();
  api_port = tv::testkit::FreeLoopbackPort();  // only the front's port is in use
  WriteEnv(true);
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

TEST_F(VpnFront, DatabaseFailuresEndStartUp) {
  // Refused credentials: one logger line that shows neither URL nor password.
  WriteEnv(true, "not-the-password");
  Process refused({kBinary}, work.path());
  EXPECT_EQ(refused.Wait(std::chrono::seconds(60)), 1);
  static const std::regex kLogged(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 数据库连接失败: .+\n$)");
  EXPECT_TRUE(std::regex_match(refused.Err(), kLogged)) << refused.Err();
  EXPECT_EQ(refused.Err().find("not-the-password"), std::string::npos);
  EXPECT_EQ(refused.Err().find("mongodb://"), std::string::npos);
  EXPECT_EQ(refused.Out().find("vpn server"), std::string::npos);

  // Two default policies stored while the unique index was missing: the
  // last index step fails with its line, and nothing is served.
  namespace mongo = tvpn::internal::common::mongo;
  ASSERT_TRUE(mongo::Connect({docstore->UrlWithLogin(kDbUser, kDbPassword, "gw"), "gw", 30, 50}));
  for (const char* name : {"d1", "d2"}) {
    mongo::Doc d;
    BSON_APPEND_UTF8(d.get(), "name", name);
    BSON_APPEND_UTF8(d.get(), "type", "default");
    BSON_APPEND_UTF8(d.get(), "sourceId", "");
    ASSERT_TRUE(mongo::InsertOne("VPN_Policy", d.get()));
  }
  WriteEnv(true);
  Process conflict({kBinary}, work.path());
  EXPECT_EQ(conflict.Wait(std::chrono::seconds(60)), 1);
  static const std::regex kIndexLine(R"((^|\n)VPN_Policy Create Index_Type_SourceId Failed: [^\n]*E11000[^\n]*\n$)");
  EXPECT_TRUE(std::regex_search(conflict.Out(), kIndexLine)) << conflict.Out();
  EXPECT_EQ(conflict.Out().find("vpn server"), std::string::npos);
}

}  // namespace
