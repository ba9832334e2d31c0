/*
 * Turns environment variables into one Settings value, checks it and installs it for the rest of
 * the server. Load() first reads a .env file, then calls FromEnvironment(), which takes each value
 * or its default, derives others from them and validates the result. The certificate directories
 * are created next, and installing comes last, so any failure returns an error text before the new
 * settings take effect. Malformed numbers and switches are no errors here: they become 0 and
 * false.
 */
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "lib/envfile/envfile.h"
#include "lib/mongo/session.h"
#include "lib/osutil/file_path.h"
#include "lib/text/trim.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/config/profile_xml.h"

namespace tvpn::config {

void Install(Settings s);  // config_state.cpp

namespace {

using tv::osutil::DirOf;
using tv::osutil::JoinPath;
using tv::osutil::MkdirAll;

// The key is trimmed, the value is not: " 200" is no number and " true" no switch.
std::string Getenv(std::string_view key, std::string_view def) {
  key = tv::text::TrimBlanks(key);
  // getenv needs a terminated string, which a view does not promise, hence the copy.
  const char* v = std::getenv(std::string(key).c_str());
  // A variable that is set but empty counts as unset, so an empty value cannot be used to switch
  // off a default such as "eth0".
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

// Just the exact text "true" turns a switch on. "TRUE", "1" or "yes" turn it off, even where the
// default is on.
bool Switch(std::string_view key, std::string_view def) { return Getenv(key, def) == "true"; }

// Optional sign and decimal digits; anything else is 0, overflow gives the bound.
int64_t ParseNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr uint64_t kMaxPos = std::numeric_limits<int64_t>::max();
  // The negative range of int64_t reaches one further than the positive one, so the bound depends
  // on the sign.
  constexpr uint64_t kMaxNeg = kMaxPos + 1;
  uint64_t limit = negative ? kMaxNeg : kMaxPos;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // The scan goes on after an overflow so that a later bad character still makes the result 0:
    // twenty nines give the upper bound, twenty nines and an "x" give 0.
    if (overflow) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Asks whether n * 10 + d would pass the limit without computing it, as the product itself
    // could wrap. With the positive limit 9223372036854775807 and n = 922337203685477580, d = 7
    // still fits, because (limit - 7) / 10 equals n; for d = 8 the quotient is one less than n, so
    // it overflows.
    if (n > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 + d;
  }
  if (overflow) n = limit;
  // The magnitude of the lowest value has no positive int64_t counterpart, so it is returned
  // directly and not negated.
  if (negative) return n == kMaxNeg ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// The default stands in just for an unset or empty variable. A malformed one such as "20s" gives
// 0, not the default.
int64_t Number(std::string_view key, std::string_view def) { return ParseNumber(Getenv(key, def)); }

// A value as it may appear inside a one-line message.
std::string Printable(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: as signed char, the bytes of a UTF-8 letter would be negative and
  // count as below 0x20. As it is, they pass unchanged, and a line break comes out as \x0a.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// These values end up in "ip" and "iptables" command lines run through a shell.
bool IsInterfaceName(std::string_view s) {
  // Linux limits interface names to 15 characters, and a leading "-" would be read as an option by
  // the command. The character list below leaves out spaces, quotes and everything the shell would
  // interpret.
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool IsIpv4(std::string_view s) {
  // inet_pton accepts only the four-part dotted decimal form.
  in_addr addr{};
  return !s.empty() && s.size() < 16 && ::inet_pton(AF_INET, std::string(s).c_str(), &addr) == 1;
}

bool IsIpv4Cidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bits = s.substr(slash + 1);
  // One or two digits at most, which also keeps the std::stoi below from throwing, since it sees
  // nothing but a short run of digits.
  if (bits.empty() || bits.size() > 2) return false;
  for (char c : bits)
    if (c < '0' || c > '9') return false;
  return IsIpv4(s.substr(0, slash)) && std::stoi(std::string(bits)) <= 32;
}

// Stops at the first problem, so one message is reported at a time. The secrets come first, and
// their message names the variable without a value.
std::expected<void, std::string> Validate(const Settings& s) {
  const std::pair<const char*, const std::string*> required[] = {
      {"VPN_ACCOUNT_PASSWORD_SALT", &s.AccountSalt},
      {"VPN_JWT_SECRET_KEY", &s.JwtSecretKey},
      {"VPN_API_SECRET", &s.AppSecret},
  };
  for (const auto& [name, value] : required) {
    if (value->empty())
      return std::unexpected(
          fmt::format("{} is not set: it has no built-in value and must be supplied", name));
  }
  if (!IsInterfaceName(s.Ipv4Master))
    return std::unexpected(fmt::format(
        "VPN_IPV4_MASTER \"{}\" is not an interface name (up to 15 letters, digits, \".\", \"_\", "
        "\"-\" or \"@\")",
        Printable(s.Ipv4Master)));
  if (!IsIpv4Cidr(s.Ipv4CIDR))
    return std::unexpected(fmt::format(
        "VPN_IPV4_CIDR \"{}\" is not an IPv4 network such as 10.100.0.0/20", Printable(s.Ipv4CIDR)));
  const std::pair<const char*, const std::string*> addresses[] = {
      {"VPN_IPV4_GATEWAY", &s.Ipv4Gateway},
      {"VPN_IPV4_START", &s.Ipv4Start},
      {"VPN_IPV4_END", &s.Ipv4End},
  };
  for (const auto& [name, value] : addresses) {
    if (!IsIpv4(*value))
      return std::unexpected(
          fmt::format("{} \"{}\" is not an IPv4 address", name, Printable(*value)));
  }
  return {};
}

}  // namespace

std::expected<Settings, std::string> FromEnvironment() {
  Settings s;
  s.AdminApiAddr = ":" + Getenv("VPN_API_PORT", "8090");
  s.CompanyName = Getenv("COMPANY_NAME", "Tarnvale");
  s.VPNAddress = Getenv("GATEWAY_ADDRESS", "localhost");
  s.StaticFilePath = Getenv("UPLOAD_FILE_PATH", "./static");
  s.StaticFileURLPrefix = Getenv("UPLOAD_FILE_URL_PREFIX", "/upload/");
  s.MongoUsername = Getenv("MONGO_USERNAME", "admin");
  s.MongoPassword = Getenv("MONGO_PASSWORD", "");
  s.MongoHost = Getenv("MONGO_HOST", "");
  s.MongoPort = Getenv("MONGO_PORT", "27017");
  s.DataBaseName = Getenv("MONGO_DATABASE", "tarnvale");
  // Built from the five Mongo values above, so it has to come after them.
  s.MgoUrl = tv::mongo::MongoUrl(s.MongoUsername, s.MongoPassword, s.MongoHost, s.MongoPort, s.DataBaseName);
  s.IptablesNat = Switch("VPN_IPTABLES_NAT", "true");
  s.AccountSalt = Getenv("VPN_ACCOUNT_PASSWORD_SALT", "");
  s.JwtSecretKey = Getenv("VPN_JWT_SECRET_KEY", "");
  s.AppSecret = Getenv("VPN_API_SECRET", "");
  s.ServerAddr = ":" + Getenv("VPN_SERVER_PORT", "8560");
  // Shares its default port number with the TCP listener; DTLS runs over UDP, so the two do not
  // collide.
  s.ServerDTLSAddr = ":" + Getenv("VPN_DTLS_PORT", "8560");
  s.ServerDTLS = Switch("VPN_DTLS_ENABLE", "false");
  s.ProxyProtocol = Switch("VPN_PROXY_PROTOCOL_ENABLE", "false");
  s.CertDir = Getenv("VPN_CERT_DIR", "./conf");
  s.CertFile = JoinPath(s.CertDir, Getenv("VPN_CERT_FILE", "vpn_cert.pem"));
  s.CertKey = JoinPath(s.CertDir, Getenv("VPN_CERT_KEY", "vpn_cert.key"));
  s.Ipv4Master = Getenv("VPN_IPV4_MASTER", "eth0");
  s.Ipv4CIDR = Getenv("VPN_IPV4_CIDR", "10.100.0.0/20");
  s.Ipv4Gateway = Getenv("VPN_IPV4_GATEWAY", "10.100.0.1");
  s.Ipv4Start = Getenv("VPN_IPV4_START", "10.100.0.2");
  s.Ipv4End = Getenv("VPN_IPV4_END", "10.100.15.254");
  s.MaxClient = Number("VPN_MAX_CLIENT", "200");
  s.MaxAccountClient = Number("VPN_MAX_USER_CLIENT", "3");
  s.CstpKeepalive = Number("VPN_KEEPALIVE", "20");
  s.CstpDpd = Number("VPN_DPD", "30");
  s.MobileKeepalive = Number("VPN_MOBILE_KEEPALIVE", "40");
  s.MobileDpd = Number("VPN_MOBILE_DPD", "60");
  s.Mtu = Number("VPN_MTU", "1460");
  s.DefaultDomain = Getenv("VPN_DEFAULT_DOMAIN", "");
  s.IdleTimeout = Number("VPN_IDLE_TIMEOUT", "0");
  s.SessionTimeout = Number("VPN_SESSION_TIMEOUT", "3600");
  s.AccessAuditEnable = Switch("VPN_ACCESS_AUDIT_ENABLE", "true");
  s.AuditCacheInterval = Number("VPN_ACCESS_AUDIT_INTERVAL", "600");
  s.Compression = Switch("VPN_COMPRESSION_ENABLE", "false");
  s.NoCompressLimit = Number("VPN_MIN_COMPRESS_SIZE", "256");
  // The profile is built from the company name and gateway address read above, and the hash covers
  // the finished text. Anything that changes the profile must come before the hash.
  s.ProfileXML = BuildProfileXML(s.CompanyName, s.VPNAddress);
  s.ProfileXMLHash = Sha1Hex(s.ProfileXML);
  if (auto v = Validate(s); !v) return std::unexpected(v.error());
  return s;
}

// The .env file has to be read before FromEnvironment(), which looks only at the process
// environment.
std::expected<void, std::string> Load() {
  // A missing or malformed .env is ignored on purpose.
  (void)tv::envfile::Load(".env");
  auto s = FromEnvironment();
  if (!s) return std::unexpected(s.error());
  // Only the gateway reads the key: keep the directories private.
  if (auto r = MkdirAll(DirOf(s->CertFile), 0700); !r)
    return std::unexpected("创建证书文件所在目录失败:  " + r.error());
  // The key's directory is handled on its own because either file setting may contain a
  // subdirectory; with the defaults both are ./conf.
  if (auto r = MkdirAll(DirOf(s->CertKey), 0700); !r)
    return std::unexpected("创建证书密钥所在目录失败:  " + r.error());
  // Reached only with checked settings and both directories in place. The value is moved out, so
  // `s` must not be used after this.
  Install(std::move(*s));
  return {};
}

}  // namespace tvpn::config
