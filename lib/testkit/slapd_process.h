#pragma once
// A throw-away LDAP directory for tests: slapd on free loopback ports
// (plain and TLS) with a temporary configuration, a test CA and a small
// schema for the account attributes the gateway reads and writes.
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace tv::testkit {

struct SlapdOptions {
  // Entries a search of an ordinary account returns at most; 0 keeps
  // slapd's default (500). The root DN has no limit.
  int size_limit = 0;
  // Paged searches return every entry past that limit, page by page, as
  // Active Directory's do (slapd's default caps them at the limit too).
  bool paged_past_limit = false;
  // The root DSE does not list the supported controls, as a server that
  // offers no paged results.
  bool hide_controls = false;
  // Entries loaded before the server starts, after the base and ou=people
  // (much faster than Add for thousands).
  std::string ldif;
};

class SlapdProcess {
 public:
  // Null with the reason in *why when slapd or openssl is missing or fails.
  static std::unique_ptr<SlapdProcess> Start(std::string* why, SlapdOptions options = {});
  ~SlapdProcess();

  static constexpr const char* kBaseDn = "dc=tarnvale,dc=test";
  static constexpr const char* kRootDn = "cn=admin,dc=tarnvale,dc=test";
  const std::string& RootPassword() const { return root_password_; }

  std::string LdapUrl() const;
  int Port() const { return port_; }
  // The TLS listener, named by host (the certificate names 127.0.0.1 only).
  std::string LdapsUrl(const std::string& host = "127.0.0.1") const;
  // The CA that signed the server certificate, and one that did not.
  std::string CaFile() const { return dir_ + "/ca.crt"; }
  std::string OtherCaFile() const { return dir_ + "/other-ca.crt"; }

  // Adds entries with ldapadd, bound as the root DN.
  bool Add(const std::string& ldif, std::string* error);
  // ldapsearch -LLL output (base64 values as ldapsearch prints them).
  std::string Search(const std::string& base, const std::string& filter, const std::string& attrs);
  // Number of simple binds slapd has logged for this DN so far.
  int BindCount(const std::string& dn) const;
  // The server process, for a test that stops it (SIGSTOP) and goes on (SIGCONT).
  pid_t Pid() const { return pid_; }

 private:
  SlapdProcess() = default;
  std::string dir_;
  std::string root_password_ = "root-secret";
  int port_ = 0, tls_port_ = 0;
  pid_t pid_ = -1;
};

// Runs a shell command; its exit status, with standard output and error in *out.
int RunCommand(const std::string& cmd, std::string* out);
// A loopback port of this socket type (TCP by default) that was free a
// moment ago.
int FreeLoopbackPort(int type = SOCK_STREAM);

}  // namespace tv::testkit
