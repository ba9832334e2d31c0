// The listener's TLS settings, probed with openssl s_client.
#include <regex>

#include "tarnvale-vpn-server/internal/core/tests/gateway_fixture.h"
#include "tarnvale-vpn-server/internal/model/cert.h"

namespace tvpn::internal::core {
namespace {

// What one s_client run showed. A text whose line was not found in the output stays empty; output
// keeps everything, for the failure messages and for the search for alerts.
struct Probe {
  bool connected = false;
  std::string protocol, cipher, alpn, subject, output;
};

class TlsTest : public GatewayTest {
 protected:
  void SetUp() override {
    // Entered in this order, the RSA certificate ends up as "default".
    Enter("exact", "vpn.example.test", {"vpn.example.test"}, "ec");
    // The common name differs from the DNS pattern on purpose of the checks: "wildcard" as subject
    // can only mean this certificate was chosen.
    Enter("wild", "wildcard", {"*.wild.test"}, "ec");
    // The only RSA certificate, entered without DNS names. The ECDHE-RSA cases send no server name
    // and depend on it being the default.
    Enter("rsa", "rsa-default.test", {}, "rsa");
    StartGateway();
  }

  void Enter(const std::string& stem, const std::string& cn, const std::vector<std::string>& dns,
             const std::string& key) {
    ASSERT_TRUE(tv::testkit::MakeCert(tmp.path(), stem, cn, dns, key));
    auto cert = model::LoadKeyPair((tmp / (stem + ".pem")).string(), (tmp / (stem + ".key")).string());
    ASSERT_TRUE(cert) << cert.error();
    // The result is not used here: the call enters the certificate among those the listener
    // chooses from, so it has to come before StartGateway.
    model::BuildNameToCertificate(*cert);
  }

  Probe SClient(std::vector<std::string> opts) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(Port())};
    argv.insert(argv.end(), opts.begin(), opts.end());
    auto run = tv::testkit::Run(argv);
    Probe p;
    // s_client prints the session to standard output and handshake errors to standard error, and
    // the tests search for both.
    p.output = run.out + run.err;
    std::smatch m;
    // "New, V, Cipher is X" names the suite; V is the suite's own version
    // except in TLS 1.3, whose session block comes too late to be printed.
    static const std::regex kNew("New, (TLSv[0-9.]+), Cipher is ([A-Z0-9_()-]+)");
    static const std::regex kProtocol("Protocol *: (TLSv[0-9.]+)");
    static const std::regex kAlpn("ALPN protocol: ([^\n]+)");
    static const std::regex kSubject("subject=CN = ([^\n]+)");
    if (std::regex_search(p.output, m, kNew)) {
      p.protocol = m[1];
      p.cipher = m[2];
    }
    // Runs after the "New" line was read so that it wins. For ECDHE-RSA-AES128-SHA that line names
    // TLSv1.0, the suite's own version, while the session block gives the negotiated TLSv1.2.
    if (std::regex_search(p.output, m, kProtocol)) p.protocol = m[1];
    if (std::regex_search(p.output, m, kAlpn)) p.alpn = m[1];
    if (std::regex_search(p.output, m, kSubject)) p.subject = m[1];
    // After a failed handshake s_client prints "New, (NONE)", which kNew does not match, so cipher
    // is still empty. An exit code of 0 alone is not taken as a connection.
    p.connected = run.exit_code == 0 && !p.cipher.empty() && p.cipher != "(NONE)";
    return p;
  }
};

TEST_F(TlsTest, VersionsAndSuites) {
  struct Case {
    // The suite name must be the third entry, as the loop reads opts[2] for the expected cipher.
    // ECDSA suites also need the server name, which selects an EC certificate.
    std::vector<std::string> opts;
    bool ok;
    std::string protocol;
  } cases[] = {
      // The ten TLS 1.2 suites, each with a certificate of its kind.
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-servername", "vpn.example.test"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA", "-servername", "vpn.example.test"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-servername", "vpn.example.test"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384", "-servername", "vpn.example.test"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305", "-servername", "vpn.example.test"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true, "TLSv1.2"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true, "TLSv1.2"},
      // TLS 1.3 and its three suites.
      {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, true, "TLSv1.3"},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true, "TLSv1.3"},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, true, "TLSv1.3"},
      // Refused: old versions, RSA key exchange, finite-field DHE, ECDHE suites not listed.
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {{"-tls1_2", "-cipher", "AES128-SHA"}, false, ""},
      {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false, ""},
      {{"-tls1_2", "-cipher", "AES128-SHA256"}, false, ""},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false, ""},
  };
  for (const auto& c : cases) {
    Probe p = SClient(c.opts);
    std::string what;
    for (const auto& o : c.opts) what += o + " ";
    EXPECT_EQ(p.connected, c.ok) << what << "\n" << p.output;
    // A refusal must come from the server, not from a client unable to offer.
    if (!c.ok) EXPECT_NE(p.output.find("SSL alert number"), std::string::npos) << what << p.output;
    // Refused rows have no session to compare, and their protocol is left empty.
    if (c.ok) {
      EXPECT_EQ(p.protocol, c.protocol) << what;
      std::string want = c.opts[2];
      EXPECT_EQ(p.cipher, want) << what;
    }
  }
}

// The first two rows offer the same protocols in opposite order and get the same answer, so the
// server's preference decides and not the client's. An offer of h2 alone has nothing in common
// with the server and ends the handshake with an alert instead of going on without ALPN.
TEST_F(TlsTest, AlpnPrefersHttp11) {
  struct Case {
    std::string offer;
    bool ok;
    std::string alpn;
  } cases[] = {{"h2,http/1.1", true, "http/1.1"}, {"http/1.1,h2", true, "http/1.1"}, {"h2", false, ""}};
  for (const auto& c : cases) {
    Probe p = SClient({"-alpn", c.offer});
    EXPECT_EQ(p.connected, c.ok) << c.offer << "\n" << p.output;
    if (c.ok) EXPECT_EQ(p.alpn, c.alpn) << c.offer;
    if (!c.ok) EXPECT_NE(p.output.find("no application protocol"), std::string::npos) << p.output;
  }
  // No ALPN at all is fine too.
  EXPECT_TRUE(SClient({}).connected);
}

TEST_F(TlsTest, CertificateByServerName) {
  struct Case {
    std::vector<std::string> opts;
    std::string subject;
  } cases[] = {
      {{"-servername", "vpn.example.test"}, "vpn.example.test"},
      {{"-servername", "VPN.Example.TEST"}, "vpn.example.test"},  // names compare lower-cased
      {{"-servername", "a.wild.test"}, "wildcard"},
      {{"-servername", "x.a.wild.test"}, "rsa-default.test"},     // one label only
      {{"-servername", "unknown.test"}, "rsa-default.test"},
      {{"-noservername"}, "rsa-default.test"},
  };
  for (const auto& c : cases) {
    Probe p = SClient(c.opts);
    // An unknown or absent name is not refused: the handshake must succeed with the default
    // certificate.
    EXPECT_TRUE(p.connected) << c.opts.back() << "\n" << p.output;
    EXPECT_EQ(p.subject, c.subject) << c.opts.back();
  }
}

}  // namespace
}  // namespace tvpn::internal::core
