#pragma once
// A blocking LDAP connection: by URL ("ldap" plain, "ldaps" TLS with the
// certificate and host name checked), simple bind, whole-subtree search and
// a one-attribute replace. Errors are the directory client's texts. Every
// step has a time limit. Run the calls on the directory's worker pool.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct ldap LDAP;
typedef struct ldapcontrol LDAPControl;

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

struct Limits {
  std::chrono::milliseconds connect{5000};     // TCP connect and the TLS handshake
  std::chrono::milliseconds operation{10000};  // each bind, search (or page of one) and modify
};

// Entries per page of a paged search.
inline constexpr int kPageSize = 500;

class Connection {
 public:
  // Connects; only the schemes ldap and ldaps (any case) are accepted. A
  // step that passes its limit fails with a text that begins "Timed out".
  static std::expected<Connection, std::string> Open(const std::string& url, Limits limits = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A simple bind. An empty password is refused without being sent: the
  // directory would take it as an unauthenticated bind and succeed.
  std::expected<void, std::string> Bind(const std::string& dn, const std::string& password);
  // base, whole subtree, aliases never dereferenced, no limits requested,
  // all user attributes; entries in the directory's order. One request.
  std::expected<std::vector<Entry>, std::string> Search(const std::string& base, const std::string& filter);
  // The same for every entry, also past the server's size limit: page by
  // page (RFC 2696) when the server offers paged results, else as Search.
  std::expected<std::vector<Entry>, std::string> SearchAll(const std::string& base, const std::string& filter);
  // Replaces one attribute by one binary value.
  std::expected<void, std::string> Replace(const std::string& dn, const std::string& attribute,
                                           const std::string& value);

  // The connection's socket as the time limits see it (directory.cpp).
  struct Watch;

 private:
  Connection(LDAP* ld, std::unique_ptr<Watch> watch, Limits limits);
  void Close();
  bool OffersPaging();
  // One search request with these server controls, its entries added to *out.
  // With a page cookie (empty for the first page), one page: *cookie is
  // then the next page's, empty after the last.
  std::expected<void, std::string> SearchOnce(const std::string& base, const std::string& filter,
                                              std::vector<Entry>* out, std::string* cookie);
  LDAP* ld_ = nullptr;
  std::unique_ptr<Watch> watch_;
  Limits limits_;
  int paging_ = -1;  // unknown, 0 no, 1 yes
};

// The error of a step that got no answer within `limit`: "Timed out: no
// answer from the directory within 10 s".
std::string TimedOut(std::chrono::milliseconds limit);

// RFC 4515 escaping of a value placed in a search filter.
std::string EscapeFilterValue(const std::string& value);

// Only for tests: trust this CA file on ldaps connections instead of the
// host's authorities (empty restores the default).
void SetCaFileForTest(const std::string& path);

}  // namespace tv::ldap
