/*
 * Sets up a private slapd in a temporary folder and works with it through command-line tools.
 * Start makes certificates with openssl, writes the configuration, loads the first entries with
 * slapadd, then forks slapd on two picked ports and waits until both accept connections. Add and
 * Search run the LDAP client tools against that server as the root DN. BindCount reads the log
 * file that the child's stderr was sent to, so it depends on the log level Start passes.
 */
#include "lib/testkit/slapd_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tv::testkit {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";

// Attributes of the directory accounts the gateway checks: the disabled flag
// and the password the gateway writes.
constexpr const char* kSchema = R"(
attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'userAccountControl'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'unicodePwd'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'tvAccount' AUXILIARY
  MAY ( userAccountControl $ unicodePwd ) )
)";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is written by closing, adding an escaped quote and opening again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Sends nothing; a completed connect is enough to show that something listens on the loopback
// port.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int RunCommand(const std::string& cmd, std::string* out) {
  // The parentheses make 2>&1 cover each command of an && chain; without them only the last one's
  // errors would be captured.
  FILE* p = popen(("( " + cmd + " ) 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  // Reading to the end before pclose keeps the command from blocking on a full pipe while we wait
  // for it.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  // -1 also means that the shell was ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Below the kernel's ephemeral range (32768 and up), where every outgoing
// connection of every test takes its source port and a port the kernel
// handed out a moment ago is soon handed out again; tests running side by
// side then pick at random and rarely meet. Checked free on every address,
// as the programs under test listen there.
int FreeLoopbackPort(int type) {
  // One generator per thread needs no lock, and the random seed keeps test processes from walking
  // through the same ports.
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(10000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = range(pick);
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    // The probe socket is closed by now, so the port was free a moment ago but is not reserved.
    // Callers must be ready to lose it, as Start is with its repeated attempts.
    if (free) return port;
  }
  // Crowded: let the kernel choose.
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname then
  // reads back which it chose.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Returns nullptr on failure with the reason in *why, so why must not be null.
std::unique_ptr<SlapdProcess> SlapdProcess::Start(std::string* why, SlapdOptions options) {
  if (access(kSlapd, X_OK) != 0) {
    *why = "slapd is not installed";
    return nullptr;
  }
  std::unique_ptr<SlapdProcess> s(new SlapdProcess());
  char tmpl[] = "/tmp/tv_slapd_XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "cannot create a temporary folder";
    return nullptr;
  }
  // Once dir_ is set, each early return below removes the folder through the destructor of s.
  s->dir_ = tmpl;
  const std::string& d = s->dir_;
  std::string out;
  // A test CA, a server certificate for localhost signed by it, and an unrelated CA.
  std::string pki =
      "cd " + Quote(d) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt"
      " -days 2 -subj /CN=tarnvale-test-ca"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other-ca.key"
      " -out other-ca.crt -days 2 -subj /CN=tarnvale-other-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj /CN=tarnvale-test-ldap"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
      " -days 2 -extfile san.ext && chmod 644 server.key";
  if (RunCommand(pki, &out) != 0) {
    *why = "openssl failed: " + out;
    return nullptr;
  }
  std::string conf = "include /etc/ldap/schema/core.schema\n"
                     "include /etc/ldap/schema/cosine.schema\n"
                     "include /etc/ldap/schema/inetorgperson.schema\n"
                     "include " + d + "/tarnvale.schema\n"
                     "modulepath /usr/lib/ldap\n"
                     "moduleload back_mdb\n"
                     "pidfile " + d + "/slapd.pid\n"
                     "TLSCACertificateFile " + d + "/ca.crt\n"
                     "TLSCertificateFile " + d + "/server.crt\n"
                     "TLSCertificateKeyFile " + d + "/server.key\n";
  // The limits and access rules have to stand before the "database" line, as slapd applies what
  // comes after it to that database alone. A size_limit of 100 sets both soft and hard to 100;
  // paged_past_limit lifts only the total over all pages of a paged search.
  if (options.size_limit > 0)
    conf += "sizelimit size.soft=" + std::to_string(options.size_limit) + " size.hard=" +
            std::to_string(options.size_limit) + (options.paged_past_limit ? " size.prtotal=unlimited" : "") + "\n";
  // The empty dn.base is the root DSE, where a server lists its controls. The second rule is
  // needed because slapd denies whatever no rule grants once there are access rules.
  if (options.hide_controls) conf += "access to dn.base=\"\" attrs=supportedControl by * none\naccess to * by * read\n";
  conf += std::string("database mdb\n"
                      "maxsize 268435456\n"
                      "suffix \"") +
          kBaseDn + "\"\nrootdn \"" + kRootDn + "\"\nrootpw " + s->root_password_ + "\ndirectory " + d + "/db\n";
  if (!WriteFile(d + "/tarnvale.schema", kSchema) || !WriteFile(d + "/slapd.conf", conf) ||
      mkdir((d + "/db").c_str(), 0700) != 0) {
    *why = "cannot write the slapd configuration";
    return nullptr;
  }
  // Parents come before children: the suffix entry, then ou=people, then the caller's entries,
  // which can therefore sit under either. The blank line put before options.ldif separates its
  // first entry from ou=people.
  std::string base = std::string("dn: ") + kBaseDn + "\nobjectClass: dcObject\nobjectClass: organization\n"
                     "dc: tarnvale\no: tarnvale\n\ndn: ou=people," + kBaseDn +
                     "\nobjectClass: organizationalUnit\nou: people\n";
  if (!options.ldif.empty()) base += "\n" + options.ldif;
  WriteFile(d + "/base.ldif", base);
  // slapadd writes the database files directly, so it has to finish before slapd opens them.
  if (RunCommand("/usr/sbin/slapadd -q -f " + Quote(d + "/slapd.conf") + " -l " + Quote(d + "/base.ldif"), &out) !=
      0) {
    *why = "slapadd failed: " + out;
    return nullptr;
  }
  // Another process can take a port between the pick and slapd's own bind, so each attempt picks
  // two new ones.
  for (int attempt = 0; attempt < 5 && s->pid_ < 0; ++attempt) {
    s->port_ = FreeLoopbackPort();
    s->tls_port_ = FreeLoopbackPort();
    std::string urls = "ldap://127.0.0.1:" + std::to_string(s->port_) + "/ ldaps://127.0.0.1:" +
                       std::to_string(s->tls_port_) + "/";
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      std::string log = d + "/slapd.log";
      // With -d slapd logs to stderr. Appending keeps the output of earlier attempts for the error
      // message below.
      freopen(log.c_str(), "a", stderr);
      freopen("/dev/null", "w", stdout);
      // -d keeps slapd in the foreground; "stats" logs every bind.
      execl(kSlapd, kSlapd, "-f", (d + "/slapd.conf").c_str(), "-h", urls.c_str(), "-d", "stats", nullptr);
      _exit(127);
    }
    // Up to 100 waits of 50 ms, so about 5 s for each attempt. pid_ is set only when both
    // listeners answer, and that also ends the outer loop.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // died: port taken, try again
      if (CanConnect(s->port_) && CanConnect(s->tls_port_)) {
        s->pid_ = pid;
        break;
      }
    }
    if (s->pid_ < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (s->pid_ < 0) {
    std::ifstream log(d + "/slapd.log");
    std::stringstream ss;
    ss << log.rdbuf();
    *why = "slapd did not start: " + ss.str().substr(0, 2000);
    return nullptr;
  }
  return s;
}

// Waiting for slapd to exit before removing the folder keeps it from writing there during the
// removal.
SlapdProcess::~SlapdProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) RunCommand("rm -rf " + Quote(dir_), nullptr);
}

std::string SlapdProcess::LdapUrl() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
std::string SlapdProcess::LdapsUrl(const std::string& host) const {
  return "ldaps://" + host + ":" + std::to_string(tls_port_);
}

// Each call overwrites the same add.ldif, so calls on one object must not overlap. ldapadd stops
// at the first entry that is refused; the entries before it stay in the directory. *error is
// written only on failure.
bool SlapdProcess::Add(const std::string& ldif, std::string* error) {
  std::string path = dir_ + "/add.ldif";
  WriteFile(path, ldif);
  std::string out;
  int rc = RunCommand("ldapadd -x -H " + Quote(LdapUrl()) + " -D " + Quote(kRootDn) + " -w " +
                          Quote(root_password_) + " -f " + Quote(path),
                      &out);
  if (rc != 0 && error) *error = out;
  return rc == 0;
}

// attrs is left unquoted so that "cn mail" reaches ldapsearch as two attribute names, while the
// filter is quoted because its parentheses mean something to the shell. The exit code is dropped,
// so after a failure the result holds the tool's error text. With wrapping off, a long value stays
// on one line.
std::string SlapdProcess::Search(const std::string& base, const std::string& filter, const std::string& attrs) {
  std::string out;
  RunCommand("ldapsearch -LLL -o ldif-wrap=no -x -H " + Quote(LdapUrl()) + " -D " + Quote(kRootDn) + " -w " +
                 Quote(root_password_) + " -b " + Quote(base) + " " + Quote(filter) + " " + attrs,
             &out);
  return out;
}

int SlapdProcess::BindCount(const std::string& dn) const {
  std::ifstream log(dir_ + "/slapd.log");
  // 128 is the LDAP tag for simple authentication, so SASL binds are not counted. The DN is
  // compared as plain text and must be spelled as it appears in the log.
  std::string line, needle = "BIND dn=\"" + dn + "\" method=128";
  int n = 0;
  while (std::getline(log, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace tv::testkit
