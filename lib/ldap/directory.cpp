#include "lib/ldap/directory.h"

#include <ldap.h>

#include <mutex>

#include "lib/text/ascii_case.h"
#include "lib/text/hex.h"

namespace tv::ldap {
namespace {

constexpr int kConnectTimeoutSeconds = 60;

std::mutex g_ca_mu;
std::string g_ca_file;

std::string CaFileForTest() {
  std::lock_guard lk(g_ca_mu);
  return g_ca_file;
}

std::string Error(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return text;
}

std::string LowerScheme(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  return url.find("://") == std::string::npos ? std::string() : tv::text::Lower(scheme);
}

struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

}  // namespace

void Connection::Closer::operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }

std::string Entry::First(const std::string& name) const {
  for (const Attribute& a : attributes)
    if (a.name == name) return a.values.empty() ? std::string() : a.values.front();
  return {};
}

std::expected<Connection, std::string> Connection::Open(const std::string& url) {
  const std::string scheme = LowerScheme(url);
  if (scheme != "ldap" && scheme != "ldaps")
    return std::unexpected("unsupported directory URL scheme \"" + scheme + "\" (ldap or ldaps)");
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, url.c_str());
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(nullptr, rc));
  Connection conn(raw);
  int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  int never = LDAP_DEREF_NEVER;
  ldap_set_option(raw, LDAP_OPT_DEREF, &never);
  timeval tv{kConnectTimeoutSeconds, 0};
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  if (scheme == "ldaps") {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    std::string ca = CaFileForTest();
    if (!ca.empty()) ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    int server = 0;
    ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &server);
  }
  rc = ldap_connect(raw);
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(raw, rc));
  return conn;
}

std::expected<void, std::string> Connection::Bind(const std::string& dn, const std::string& password) {
  if (password.empty()) return std::unexpected(std::string("empty password not allowed by the client"));
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld_.get(), dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld_.get(), rc));
  return {};
}

std::expected<std::vector<Entry>, std::string> Connection::Search(const std::string& base,
                                                                  const std::string& filter) {
  LDAP* ld = ld_.get();
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr, nullptr,
                             nullptr, LDAP_NO_LIMIT, &raw);
  std::unique_ptr<LDAPMessage, MsgFree> res(raw);
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld, rc));
  std::vector<Entry> out;
  for (LDAPMessage* e = ldap_first_entry(ld, raw); e; e = ldap_next_entry(ld, e)) {
    Entry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      Attribute attr{a, {}};
      if (berval** vals = ldap_get_values_len(ld, e, a)) {
        for (berval** v = vals; *v; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
      entry.attributes.push_back(std::move(attr));
    }
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<void, std::string> Connection::Replace(const std::string& dn, const std::string& attribute,
                                                     const std::string& value) {
  berval bv{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval* vals[] = {&bv, nullptr};
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>(attribute.c_str());
  mod.mod_bvalues = vals;
  LDAPMod* mods[] = {&mod, nullptr};
  int rc = ldap_modify_ext_s(ld_.get(), dn.c_str(), mods, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld_.get(), rc));
  return {};
}

std::string EscapeFilterValue(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      out += '\\';
      tv::text::AppendHexLower(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void SetCaFileForTest(const std::string& path) {
  std::lock_guard lk(g_ca_mu);
  g_ca_file = path;
}

}  // namespace tv::ldap
