#pragma once
// A blocking LDAP connection: by URL ("ldap" plain, "ldaps" TLS with the
// certificate and host name checked), simple bind, whole-subtree search and
// a one-attribute replace. Errors are the directory client's texts. Run the
// calls on the worker pool.
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct ldap LDAP;

namespace tv::ldap {

struct Attribute {
  std::string name;  // as the directory returned it
  std::vector<std::string> values;
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;
  // The first value of the attribute of exactly that name; empty when absent.
  std::string First(const std::string& name) const;
};

class Connection {
 public:
  // Connects; only the schemes ldap and ldaps (any case) are accepted.
  static std::expected<Connection, std::string> Open(const std::string& url);

  // A simple bind. An empty password is refused without being sent: the
  // directory would take it as an unauthenticated bind and succeed.
  std::expected<void, std::string> Bind(const std::string& dn, const std::string& password);
  // base, whole subtree, aliases never dereferenced, no limits, all user
  // attributes; entries in the directory's order.
  std::expected<std::vector<Entry>, std::string> Search(const std::string& base, const std::string& filter);
  // Replaces one attribute by one binary value.
  std::expected<void, std::string> Replace(const std::string& dn, const std::string& attribute,
                                           const std::string& value);

 private:
  struct Closer {
    void operator()(LDAP* ld) const;
  };
  explicit Connection(LDAP* ld) : ld_(ld) {}
  std::unique_ptr<LDAP, Closer> ld_;
};

// RFC 4515 escaping of a value placed in a search filter.
std::string EscapeFilterValue(const std::string& value);

// Only for tests: trust this CA file on ldaps connections instead of the
// host's authorities (empty restores the default).
void SetCaFileForTest(const std::string& path);

}  // namespace tv::ldap
