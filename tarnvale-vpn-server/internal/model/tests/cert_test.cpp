#include "tarnvale-vpn-server/internal/model/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarnvale-vpn-server/config/config.h"

namespace tvpn::internal::model {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out;
};

Result Sh(const std::string& cmd) {
  Result r{-1, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct FileState {
  std::string bytes;
  timespec mtime;
  mode_t mode;
};

FileState StateOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return {Slurp(p), st.st_mtim, static_cast<mode_t>(st.st_mode & 07777)};
}

void ExpectSame(const FileState& a, const FileState& b, const char* what) {
  EXPECT_EQ(a.bytes, b.bytes) << what;
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec) << what;
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec) << what;
  EXPECT_EQ(a.mode, b.mode) << what;
}

class CertTest : public ::testing::Test {
 public:  // the case tables prepare files through these
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tv-cert-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    UsePaths(dir_ / "vpn_cert.pem", dir_ / "vpn_cert.key");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void UsePaths(const fs::path& cert, const fs::path& key) {
    config::Settings s;
    s.CertFile = cert.string();
    s.CertKey = key.string();
    config::SetForTest(s);
    cert_ = cert;
    key_ = key;
  }

  // A pair made by the openssl command; extra is appended to "openssl req".
  void MakePair(const fs::path& cert, const fs::path& key, const std::string& subject,
                const std::string& extra = "-newkey ec -pkeyopt ec_paramgen_curve:P-256") {
    auto r = Sh("openssl req -x509 -nodes -days 2 -subj '" + subject + "' " + extra + " -keyout " +
                key.string() + " -out " + cert.string());
    ASSERT_EQ(r.status, 0) << r.out;
  }

  CertificatePtr Pair(const std::string& subject, const std::string& san = "") {
    auto c = dir_ / ("c" + std::to_string(n_) + ".pem");
    auto k = dir_ / ("k" + std::to_string(n_++) + ".pem");
    std::string extra = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    if (!san.empty()) extra += " -addext 'subjectAltName=" + san + "'";
    MakePair(c, k, subject, extra);
    auto p = LoadKeyPair(c.string(), k.string());
    EXPECT_TRUE(p.has_value()) << p.error();
    return p.value_or(nullptr);
  }

  fs::path dir_, cert_, key_;
  int n_ = 0;
};

// Declared first: with no name entered the lookup falls back to the temporary certificate.
TEST_F(CertTest, TemporaryCertificateIsTheLastFallback) {
  auto temp = GetTempCertificate();
  ASSERT_TRUE(temp.has_value()) << temp.error();
  auto again = GetTempCertificate();
  EXPECT_EQ(temp->get(), again->get()) << "generated once";
  EXPECT_EQ(EVP_PKEY_get_base_id((*temp)->Key()), EVP_PKEY_EC);
  auto sni = GetCertificateBySNI("anything.example");
  ASSERT_TRUE(sni.has_value());
  EXPECT_EQ(sni->get(), temp->get());

  std::ofstream(dir_ / "temp.pem") << [&] {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, (*temp)->Leaf());
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, n);
    BIO_free(bio);
    return pem;
  }();
  auto text = Sh("openssl x509 -in " + (dir_ / "temp.pem").string() + " -noout -text");
  EXPECT_NE(text.out.find("Subject: CN = localhost"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.out.find("ASN1 OID: prime256v1"), std::string::npos);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore((*temp)->Leaf()),
                 X509_get0_notAfter((*temp)->Leaf()));
  EXPECT_GE(days, 28);
  EXPECT_LE(days, 31);
}

time_t ParseOpensslDate(const std::string& text, const std::string& key) {
  auto pos = text.find(key + "=");
  if (pos == std::string::npos) return 0;
  std::tm tm{};
  ::strptime(text.c_str() + pos + key.size() + 1, "%b %d %H:%M:%S %Y GMT", &tm);
  return ::timegm(&tm);
}

TEST_F(CertTest, GeneratesPairWhenBothFilesAreMissing) {
  ::testing::internal::CaptureStdout();
  auto r = SetupCertificates();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(StateOf(cert_).mode, 0600u);
  EXPECT_EQ(StateOf(key_).mode, 0600u);
  EXPECT_EQ(Slurp(key_).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << "PKCS #1 block";
  EXPECT_EQ(Sh("openssl rsa -in " + key_.string() + " -check -noout").status, 0);

  auto text = Sh("openssl x509 -in " + cert_.string() + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.out;
  for (const char* want :
       {"Version: 3 (0x2)", "Issuer: CN = localhost\n", "Subject: CN = localhost\n",
        "Public-Key: (2048 bit)", "Signature Algorithm: sha256WithRSAEncryption",
        "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
        "CA:FALSE"})
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  EXPECT_EQ(text.out.find("Subject Alternative Name"), std::string::npos);

  auto dates = Sh("openssl x509 -in " + cert_.string() + " -noout -startdate -enddate").out;
  time_t start = ParseOpensslDate(dates, "notBefore"), end = ParseOpensslDate(dates, "notAfter");
  EXPECT_EQ(end - start, 365 * 24 * 3600) << dates;
  EXPECT_LE(std::abs(std::time(nullptr) - start), 60) << dates;

  auto serial = Sh("openssl x509 -in " + cert_.string() + " -noout -serial").out;
  ASSERT_EQ(serial.rfind("serial=", 0), 0u);
  EXPECT_GT(serial.size(), std::string("serial=\n").size() + 20) << "about 128 bits: " << serial;

  // The hash is the SHA-1 fingerprint openssl computes, without colons.
  auto fp = Sh("openssl x509 -in " + cert_.string() + " -noout -fingerprint -sha1").out;
  std::string hex;
  for (char c : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  EXPECT_EQ(config::CertHash(), hex);

  // Entered and shown once, when start-up loads the pair it generated.
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = printed.find("┏ Load Certificate: localhost\n", p)) != std::string::npos; ++p)
    ++lines;
  EXPECT_EQ(lines, 1u) << printed;
  EXPECT_NE(printed.find("┖╌╌ Expired Time:   "), std::string::npos);
  EXPECT_NE(printed.find(" +0000 UTC\n"), std::string::npos) << printed;

  // A second start reuses the files: same hash, files untouched.
  auto cert_before = StateOf(cert_), key_before = StateOf(key_);
  std::string first_hash = config::CertHash();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(SetupCertificates().has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(config::CertHash(), first_hash);
  ExpectSame(cert_before, StateOf(cert_), "certificate after second start");
  ExpectSame(key_before, StateOf(key_), "key after second start");

  // Another generation gets another serial.
  UsePaths(dir_ / "second.pem", dir_ / "second.key");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(PrivateCert().has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(Sh("openssl x509 -in " + cert_.string() + " -noout -serial").out, serial);
}

TEST_F(CertTest, OneFileMissingRefusesAndLeavesItAlone) {
  const bool keep_cert_cases[] = {true, false};
  for (bool keep_cert : keep_cert_cases) {
    fs::remove(cert_);
    fs::remove(key_);
    MakePair(cert_, key_, "/CN=one.example");
    const fs::path& gone = keep_cert ? key_ : cert_;
    const fs::path& kept = keep_cert ? cert_ : key_;
    fs::remove(gone);
    auto before = StateOf(kept);
    auto r = SetupCertificates();
    ASSERT_FALSE(r.has_value()) << "keep_cert=" << keep_cert;
    EXPECT_EQ(r.error().rfind("证书加载失败 ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(gone.string()), std::string::npos) << r.error();
    ExpectSame(before, StateOf(kept), "the file that exists");
    EXPECT_FALSE(fs::exists(gone)) << "no half pair may be generated";
  }
}

TEST_F(CertTest, PairsThatDoNotLoadRefuse) {
  struct Case {
    const char* why;
    std::function<void(CertTest&)> prepare;
  };
  const Case cases[] = {
      {"key of another certificate",
       [](CertTest& t) {
         t.MakePair(t.cert_, t.key_, "/CN=a.example");
         t.MakePair(t.dir_ / "other.pem", t.dir_ / "other.key", "/CN=b.example");
         fs::copy_file(t.dir_ / "other.key", t.key_, fs::copy_options::overwrite_existing);
       }},
      {"certificate file is not PEM",
       [](CertTest& t) {
         t.MakePair(t.cert_, t.key_, "/CN=a.example");
         std::ofstream(t.cert_) << "not a certificate\n";
       }},
      {"truncated certificate block",
       [](CertTest& t) {
         t.MakePair(t.cert_, t.key_, "/CN=a.example");
         std::string pem = Slurp(t.cert_);
         std::ofstream(t.cert_) << pem.substr(0, pem.size() / 2) << "\n-----END CERTIFICATE-----\n";
       }},
      {"empty key file",
       [](CertTest& t) {
         t.MakePair(t.cert_, t.key_, "/CN=a.example");
         std::ofstream(t.key_, std::ios::trunc);
       }},
      {"passphrase-protected key (must not prompt)",
       [](CertTest& t) {
         t.MakePair(t.cert_, t.key_, "/CN=a.example");
         auto r = Sh("openssl pkey -in " + t.key_.string() + " -aes256 -passout pass:secret -out " +
                     (t.dir_ / "enc.key").string());
         ASSERT_EQ(r.status, 0) << r.out;
         fs::copy_file(t.dir_ / "enc.key", t.key_, fs::copy_options::overwrite_existing);
       }},
  };
  for (const auto& c : cases) {
    fs::remove(cert_);
    fs::remove(key_);
    c.prepare(*this);
    auto cert_before = StateOf(cert_), key_before = StateOf(key_);
    auto r = SetupCertificates();
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().rfind("证书加载失败 ", 0), 0u) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << c.why << ": " << r.error();
    ExpectSame(cert_before, StateOf(cert_), c.why);
    ExpectSame(key_before, StateOf(key_), c.why);
  }
}

TEST_F(CertTest, AcceptedKeyFormsAndChains) {
  struct Case {
    const char* why;
    std::string req;          // key options of "openssl req"
    std::string convert;      // optional key conversion, KEY is the key path
    std::size_t chain_length;
  };
  const Case cases[] = {
      {"RSA in PKCS #8", "-newkey rsa:2048", "", 1},
      {"RSA in PKCS #1", "-newkey rsa:2048", "openssl pkey -in KEY -traditional -out KEY.t && mv KEY.t KEY", 1},
      {"EC key with its parameters block",
       "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
       "openssl ecparam -name prime256v1 > KEY.t && openssl ec -in KEY >> KEY.t && mv KEY.t KEY", 1},
      {"leaf followed by its chain", "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
       "openssl req -x509 -nodes -days 2 -subj /CN=ca -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
       "-keyout CA.key -out CA.pem && cat CA.pem >> CERT",
       2},
  };
  for (const auto& c : cases) {
    fs::remove(cert_);
    fs::remove(key_);
    MakePair(cert_, key_, "/CN=form.example", c.req);
    if (!c.convert.empty()) {
      std::string cmd = c.convert;
      auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t p; (p = cmd.find(from)) != std::string::npos;) cmd.replace(p, from.size(), to);
      };
      replace("KEY", key_.string());
      replace("CERT", cert_.string());
      replace("CA.", (dir_ / "ca.").string());
      auto r = Sh("set -e; " + cmd);
      ASSERT_EQ(r.status, 0) << c.why << ": " << r.out;
    }
    auto pair = LoadKeyPair(cert_.string(), key_.string());
    ASSERT_TRUE(pair.has_value()) << c.why << ": " << pair.error();
    EXPECT_EQ((*pair)->Chain().size(), c.chain_length) << c.why;

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = SSL_new(ctx);
    EXPECT_TRUE(ApplyCertificate(**pair, ssl)) << c.why;
    EXPECT_EQ(SSL_check_private_key(ssl), 1) << c.why;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

TEST_F(CertTest, NameMapLookups) {
  ::testing::internal::CaptureStdout();
  auto a = Pair("/CN=ignored.cn", "DNS:www.example.com,DNS:*.b.c,IP:192.0.2.1");
  auto b = Pair("/CN=host.example");
  auto d = Pair("/CN=owner.default");
  ASSERT_TRUE(a && b && d);
  NameMap map;
  EXPECT_EQ(map.Find("www.example.com"), nullptr) << "empty map finds nothing";
  map.Add(a);
  map.Add(b);
  map.Add(d);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("ignored.cn"), std::string::npos) << "common name of a cert with DNS names";
  EXPECT_EQ(printed.find("192.0.2.1"), std::string::npos) << "IP names get no entry";

  struct Case {
    const char* name;
    const CertificatePtr& want;
    const char* why;
  };
  const Case cases[] = {
      {"www.example.com", a, "exact DNS name"},
      {"WWW.Example.COM", a, "capitals looked up lower-cased"},
      {"a.b.c", a, "first label replaced by the wildcard"},
      {"A.B.C", a, "wildcard after lower-casing"},
      {"x.a.b.c", d, "a wildcard covers one label only"},
      {"b.c", d, "the wildcard's own parent is not covered"},
      {"host.example", b, "common name of a cert without DNS names"},
      {"ignored.cn", d, "no entry for a common name beside DNS names"},
      {"192.0.2.1", d, "no entry for an IP name"},
      {"", d, "no server name: default"},
      {"unknown", d, "unknown single label: default"},
  };
  for (const auto& c : cases) EXPECT_EQ(map.Find(c.name), c.want) << c.why << " (" << c.name << ")";
}

}  // namespace
}  // namespace tvpn::internal::model
