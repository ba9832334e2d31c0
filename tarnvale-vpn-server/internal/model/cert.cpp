/*
 * Provides TLS handshakes with a certificate picked by server name, and prepares at start-up the
 * pair it picks from. SetupCertificates makes the in-memory fallback first, then ParseCert loads
 * the configured files, generating them when both are absent; the result goes into g_names and its
 * hash into the configuration. Handshakes look names up under a shared lock and reach the fallback
 * only while the map has no entry. Certificates are shared and immutable, so one already handed
 * out stays valid when its map entry is replaced.
 */
#include "tarnvale-vpn-server/internal/model/cert.h"

#include "lib/digest/digest.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "lib/text/ascii_case.h"
#include "lib/tls/error_text.h"
#include "lib/tls/owned.h"
#include "lib/tls/self_signed.h"
#include "tarnvale-vpn-server/config/config.h"

namespace tvpn::internal::model {
namespace {

using tv::tls::BioPtr;

// Both overloads take over the caller's reference and release it with the last copy, so the raw
// pointer must not be freed elsewhere.
std::shared_ptr<X509> Share(X509* x) { return std::shared_ptr<X509>(x, tv::tls::OpenSslFree{}); }
std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, tv::tls::OpenSslFree{}); }

// An empty file is a success with an empty string; LoadKeyPair then reports that it holds no PEM
// certificate.
std::expected<std::string, std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("read {}: failed", path));
  return buf.str();
}

// Certificate files are written 0600 whatever the umask allows more of.
std::expected<void, std::string> WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  // A write may take only part of the data, so the loop drops what was written and goes on with
  // the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return std::unexpected(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

// Errors other than ENOENT, such as a directory that may not be searched, also count as present,
// so ParseCert does not generate a pair over files it could not see.
bool PathExists(const std::string& path) {
  struct stat st{};
  // lstat: a dangling link counts as present, so it is never written through.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Never prompt for a passphrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The converted text is allocated by OpenSSL and must be released with OPENSSL_free; a string that
// cannot be converted gives an empty result.
std::string Asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string CommonName(X509* x) {
  X509_NAME* subject = X509_get_subject_name(x);
  // The last common name wins when a subject holds several.
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  return Asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
}

std::vector<std::string> DnsNames(X509* x) {
  std::vector<std::string> out;
  // The decoded list is a fresh copy owned here, hence the free below. It is null when the
  // certificate has no such extension or it cannot be decoded, and both cases give no names.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return std::string(buf, n);
}

void PrintEntry(std::string_view name, X509* leaf) {
  fmt::print("┏ Load Certificate: {}\n┠╌╌ Start Time:     {}\n┖╌╌ Expired Time:   {}\n", name,
             TimeText(X509_get0_notBefore(leaf)), TimeText(X509_get0_notAfter(leaf)));
  // Flushed so the lines show at once even when stdout is a pipe or a file and therefore fully
  // buffered.
  std::fflush(stdout);
}

// A certificate for "localhost", self-signed, valid from now; the error is the
// whole text of the step that failed.
std::expected<tv::tls::SelfSigned, std::string> SelfSignLocalhost(tv::tls::KeyType type, std::time_t now,
                                                                  std::time_t not_after, const char* key_usage,
                                                                  bool dns_name) {
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_key_usage, key_usage}, {NID_ext_key_usage, "serverAuth"}, {NID_basic_constraints, "critical,CA:FALSE"}};
  // Without the DNS name the certificate bears just its common name, which NameMap::Add then uses
  // as the name to enter.
  if (dns_name) extensions.emplace_back(NID_subject_alt_name, "DNS:localhost");
  // 128 random bits: a regenerated certificate with a repeated serial under
  // the same issuer is refused by browsers.
  auto made = tv::tls::MakeSelfSigned({type, "localhost", now, not_after, 128, std::move(extensions)});
  if (made) return std::move(*made);
  // A failure at any other step is reported as key generation, worded for the key type asked for.
  if (made.error() == tv::tls::SelfSignedStep::kCertificate)
    return std::unexpected(tv::tls::ErrorsText("create certificate"));
  return std::unexpected(
      tv::tls::ErrorsText(type == tv::tls::KeyType::kRsa2048 ? "generate RSA key" : "generate ECDSA key"));
}

NameMap g_names;
// Guards g_temp, both the test for it and its creation; g_names carries its own lock.
std::mutex g_temp_mu;
CertificatePtr g_temp;

}  // namespace

Certificate::Certificate(std::vector<std::shared_ptr<X509>> chain, std::shared_ptr<EVP_PKEY> key)
    : chain_(std::move(chain)), key_(std::move(key)) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is freed
  // here. An empty chain or a failed encoding leaves leaf_der_ empty. Leaf() already works at this
  // point because chain_ was initialised above.
  int n = Leaf() ? i2d_X509(Leaf(), &der) : 0;
  if (n > 0) {
    leaf_der_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
}

bool ApplyCertificate(const Certificate& cert, SSL* ssl) {
  // The certificate goes in before the key, because OpenSSL checks a key against the certificate
  // already set.
  if (SSL_use_certificate(ssl, cert.Leaf()) != 1 || SSL_use_PrivateKey(ssl, cert.Key()) != 1)
    return false;
  // The chain calls act on the certificate just installed, so they must follow it. Clearing first
  // keeps intermediates set earlier from being sent along; the leaf at index 0 is not part of this
  // list. SSL_add1_chain_cert takes its own reference, so cert keeps its ownership.
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 1; i < cert.Chain().size(); ++i)
    if (SSL_add1_chain_cert(ssl, cert.Chain()[i].get()) != 1) return false;
  return true;
}

std::string CertificateHash(const Certificate& cert) {
  return tv::digest::HexUpper(tv::digest::Sha1(cert.LeafDer()));
}

std::expected<CertificatePtr, std::string> LoadKeyPair(const std::string& cert_file,
                                                       const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = ReadFile(key_file);
  if (!key_pem) return std::unexpected(key_pem.error());

  // Emptied so that an old error on this thread is not taken below for the reason the loop ended.
  ERR_clear_error();
  std::vector<std::shared_ptr<X509>> chain;
  BioPtr cbio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  while (X509* x = PEM_read_bio_X509(cbio.get(), nullptr, NoPassphrase, nullptr))
    chain.push_back(Share(x));
  // The loop also stops on a damaged block, so the last error tells the cases apart: "no start
  // line" means the file simply ran out of certificates. With one good block and a damaged second
  // one, the load fails instead of serving a shortened chain.
  unsigned long end = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE;
  if (!clean_end && end != 0) return std::unexpected(tv::tls::ErrorsText(cert_file + ": bad certificate"));
  ERR_clear_error();
  if (chain.empty()) return std::unexpected(cert_file + ": no PEM certificate found");

  BioPtr kbio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) return std::unexpected(tv::tls::ErrorsText(key_file + ": no usable private key"));
  // Owned before the check, so the mismatch return frees the key as well.
  auto shared_key = Share(key);
  // Only the first certificate is compared, so a file that lists an intermediate before the leaf
  // is refused here.
  if (X509_check_private_key(chain.front().get(), key) != 1) {
    ERR_clear_error();
    return std::unexpected(
        fmt::format("private key {} does not match certificate {}", key_file, cert_file));
  }
  return std::make_shared<const Certificate>(std::move(chain), std::move(shared_key));
}

std::expected<void, std::string> PrivateCert() {
  const auto& s = config::Get();
  const std::time_t now = std::time(nullptr);
  auto pair = SelfSignLocalhost(tv::tls::KeyType::kRsa2048, now, now + 365 * 24 * 3600,
                                "critical,digitalSignature,keyEncipherment", false);
  if (!pair) return std::unexpected(pair.error());
  // The key in its traditional form: the PKCS #1 block of an RSA key.
  auto cert_pem = tv::tls::CertificatePem(pair->cert.get());
  // The key is encoded only if the certificate was, so one test covers both, and neither file is
  // touched until both texts exist.
  auto key_pem = cert_pem ? tv::tls::KeyPem(pair->key.get()) : std::nullopt;
  if (!key_pem) return std::unexpected(tv::tls::ErrorsText("encode PEM"));
  if (auto r = WriteFile(s.CertFile, *cert_pem); !r) return r;
  if (auto r = WriteFile(s.CertKey, *key_pem); !r) return r;
  // Start-up loads the files it wrote and enters the pair then, once.
  return {};
}

std::expected<CertificatePtr, std::string> ParseCert() {
  const auto& s = config::Get();
  // Neither file present generates a pair, one alone is an error, and both go straight to loading.
  // A generated pair is read back from disk as well, so it passes the same checks as a supplied
  // one.
  bool have_cert = PathExists(s.CertFile);
  bool have_key = PathExists(s.CertKey);
  if (!have_cert && !have_key) {
    if (auto r = PrivateCert(); !r) return std::unexpected(r.error());
  } else if (!have_cert || !have_key) {
    // Generating now would orphan the file that exists: let the operator decide.
    const std::string& present = have_cert ? s.CertFile : s.CertKey;
    const std::string& missing = have_cert ? s.CertKey : s.CertFile;
    return std::unexpected(fmt::format(
        "{} exists but {} is missing: supply both files, or remove {} to generate a new pair",
        present, missing, present));
  }
  return LoadKeyPair(s.CertFile, s.CertKey);
}

void NameMap::Add(const CertificatePtr& cert) {
  std::unique_lock lock(mu_);
  // The certificate added last becomes the default, and it also replaces earlier entries for the
  // names it shares with them.
  names_["default"] = cert;
  X509* leaf = cert->Leaf();
  if (leaf == nullptr) return;
  std::vector<std::string> dns = DnsNames(leaf);
  // The common name counts only when there are no DNS names: a leaf with DNS name a.example and
  // common name b.example is entered as a.example alone.
  if (std::string cn = CommonName(leaf); !cn.empty() && dns.empty()) {
    PrintEntry(cn, leaf);
    names_[cn] = cert;
  }
  for (const auto& name : dns) {
    PrintEntry(name, leaf);
    names_[name] = cert;
  }
}

CertificatePtr NameMap::Find(std::string_view server_name) const {
  const std::string name = tv::text::Lower(server_name);
  std::shared_lock lock(mu_);
  if (auto it = names_.find(name); it != names_.end()) return it->second;
  if (!name.empty()) {
    auto dot = name.find('.');
    // Only the first label is replaced: vpn.example.com looks for *.example.com, a.b.example.com
    // for *.b.example.com, and a name without a dot for a bare "*".
    std::string wildcard = dot == std::string::npos ? "*" : "*" + name.substr(dot);
    if (auto it = names_.find(wildcard); it != names_.end()) return it->second;
  }
  if (auto it = names_.find("default"); it != names_.end()) return it->second;
  return nullptr;
}

void BuildNameToCertificate(const CertificatePtr& cert) { g_names.Add(cert); }

std::expected<CertificatePtr, std::string> GetTempCertificate() {
  // Held through the generation, so simultaneous first callers wait and share one certificate. A
  // failure stores nothing, and the next call tries again.
  std::lock_guard lock(g_temp_mu);
  if (g_temp) return g_temp;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // December gives month 12, which becomes January of the next year; 31 January in a common year
  // becomes 3 March.
  tm.tm_mon += 1;  // one calendar month; timegm normalises the overflow
  auto pair = SelfSignLocalhost(tv::tls::KeyType::kEcP256, now, ::timegm(&tm), "critical,digitalSignature", true);
  if (!pair) return std::unexpected(pair.error());
  // release() hands the raw pointers to Share, so each object keeps exactly one owner.
  std::vector<std::shared_ptr<X509>> chain{Share(pair->cert.release())};
  g_temp = std::make_shared<const Certificate>(std::move(chain), Share(pair->key.release()));
  return g_temp;
}

std::expected<CertificatePtr, std::string> GetCertificateBySNI(std::string_view server_name) {
  if (auto cert = g_names.Find(server_name)) return cert;
  return GetTempCertificate();
}

std::expected<void, std::string> SetupCertificates() {
  // Made first so that a failure stops start-up instead of surfacing in a handshake; later calls
  // find it in g_temp.
  if (auto temp = GetTempCertificate(); !temp) return std::unexpected("证书加载失败 " + temp.error());
  auto pair = ParseCert();
  if (!pair) return std::unexpected("证书加载失败 " + pair.error());
  BuildNameToCertificate(*pair);
  // Hashes the leaf of the pair just loaded, not the fallback, so this must come after ParseCert.
  config::SetCertHash(CertificateHash(**pair));
  return {};
}

}  // namespace tvpn::internal::model
