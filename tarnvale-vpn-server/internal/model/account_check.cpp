#include "tarnvale-vpn-server/internal/model/account_check.h"

#include <ldap.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/async/worker_pool.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/pkg/utils/md5.h"

namespace tvpn::internal::model {
namespace {

constexpr int kConnectTimeoutSeconds = 60;

std::mutex g_ca_mu;
std::string g_ca_file;

std::string CaFileForTest() {
  std::lock_guard lk(g_ca_mu);
  return g_ca_file;
}

std::string LdapError(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return text;
}

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapCloser>;

struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

int SimpleBind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// A connection to the account source's directory, bound as its service
// account. ldaps verifies the server certificate and the host name.
std::expected<LdapPtr, std::string> Connect(const AccountSource& src) {
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, src.LdapUrl.c_str());
  if (rc != LDAP_SUCCESS) return std::unexpected(LdapError(nullptr, rc));
  LdapPtr ld(raw);
  int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{kConnectTimeoutSeconds, 0};
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  if (src.LdapUrl.rfind("ldaps://", 0) == 0) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    std::string ca = CaFileForTest();
    if (!ca.empty()) ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    int server = 0;
    ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &server);
  }
  rc = ldap_connect(raw);
  if (rc != LDAP_SUCCESS) return std::unexpected(LdapError(raw, rc));
  rc = SimpleBind(raw, src.LdapUserName, src.LdapPassword);
  if (rc != LDAP_SUCCESS) return std::unexpected(LdapError(raw, rc));
  return ld;
}

struct Entry {
  std::string dn;
  std::string user_account_control;  // first value, empty when absent
};

// Finds the one entry of the name below base_dn on a bound connection.
std::expected<Entry, std::string> FindUser(LDAP* ld, const AccountSource& src, const std::string& name,
                                           const std::string& base_dn) {
  std::string attr;
  auto map = nlohmann::json::parse(src.LdapAttributeMap, nullptr, false);
  if (map.is_object() && map.contains("username") && map["username"].is_string())
    attr = map["username"].get<std::string>();
  std::string filter = "(&" + src.LdapFilter + "(" + attr + "=" + EscapeFilterValue(name) + "))";
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_ext_s(ld, base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr, nullptr,
                             nullptr, LDAP_NO_LIMIT, &raw);
  std::unique_ptr<LDAPMessage, MsgFree> res(raw);
  if (rc != LDAP_SUCCESS) return std::unexpected(LdapError(ld, rc));
  int n = ldap_count_entries(ld, raw);
  if (n == 0) return std::unexpected(std::string(kLdapNoUser));
  if (n > 1) return std::unexpected(std::string(kLdapManyUsers));
  LDAPMessage* e = ldap_first_entry(ld, raw);
  Entry out;
  char* dn = ldap_get_dn(ld, e);
  if (dn) {
    out.dn = dn;
    ldap_memfree(dn);
  }
  if (berval** vals = ldap_get_values_len(ld, e, "userAccountControl")) {
    if (vals[0]) out.user_account_control.assign(vals[0]->bv_val, vals[0]->bv_len);
    ldap_value_free_len(vals);
  }
  return out;
}

}  // namespace

void SetLdapCaFileForTest(const std::string& path) {
  std::lock_guard lk(g_ca_mu);
  g_ca_file = path;
}

std::string EscapeFilterValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::expected<std::string, std::string> EncodeUnicodePwd(const std::string& password) {
  std::string quoted = "\"" + password + "\"";
  std::string out;
  auto put = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < quoted.size();) {
    unsigned char c = quoted[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xe0) == 0xc0) cp = c & 0x1f, len = 2;
    else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, len = 3;
    else if ((c & 0xf8) == 0xf0) cp = c & 0x07, len = 4;
    else return std::unexpected(std::string("password is not valid UTF-8"));
    if (i + len > quoted.size()) return std::unexpected(std::string("password is not valid UTF-8"));
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = quoted[i + k];
      if ((cc & 0xc0) != 0x80) return std::unexpected(std::string("password is not valid UTF-8"));
      cp = cp << 6 | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return std::unexpected(std::string("password is not valid UTF-8"));
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xd800 | (cp >> 10));
      put(0xdc00 | (cp & 0x3ff));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

std::expected<void, std::string> CheckAccount(const std::string& name, const std::string& password) {
  auto account = GetAccountByName(name);
  if (!account) return std::unexpected(std::string(kAccountUnavailable));
  if (account->Source == "local") {
    std::string hash = pkg::utils::Md5Encrypt(password, config::Get().AccountSalt);
    const std::string& stored = account->Password;
    if (hash.size() != stored.size() || CRYPTO_memcmp(hash.data(), stored.data(), hash.size()) != 0)
      return std::unexpected(std::string(kWrongPassword));
    return {};
  }
  if (account->Source == "ldap") return checkLdapAccount(name, password, account->BaseDN);
  return std::unexpected(std::string(kUnsupportedSource));
}

std::expected<void, std::string> checkLdapAccount(const std::string& name, const std::string& password,
                                                  const std::string& base_dn) {
  auto src = GetAccountSourceSetting();
  if (!src) return std::unexpected(src.error().text);
  return CheckLdapWithSource(*src, name, password, base_dn);
}

std::expected<void, std::string> CheckLdapWithSource(const AccountSource& src, const std::string& name,
                                                     const std::string& password, const std::string& base_dn) {
  auto ld = Connect(src);
  if (!ld) return std::unexpected(ld.error());
  auto entry = FindUser(ld->get(), src, name, base_dn);
  if (!entry) return std::unexpected(entry.error());
  // An empty password would be an unauthenticated bind that succeeds: refuse it here.
  bool bound = !password.empty() && SimpleBind(ld->get(), entry->dn, password) == LDAP_SUCCESS;
  if (bound) return {};
  if (entry->user_account_control == "514") return std::unexpected(std::string(kLdapFrozen));
  return std::unexpected(std::string(kLdapBindFailed));
}

std::expected<void, std::string> UpdateLdapAccountPassword(const std::string& name, const std::string& password,
                                                           const std::string& base_dn) {
  auto src = GetAccountSourceSetting();
  if (!src) return std::unexpected(src.error().text);
  return UpdateLdapPasswordWithSource(*src, name, password, base_dn);
}

std::expected<void, std::string> UpdateLdapPasswordWithSource(const AccountSource& src, const std::string& name,
                                                              const std::string& password,
                                                              const std::string& base_dn) {
  auto ld = Connect(src);
  if (!ld) return std::unexpected(ld.error());
  auto entry = FindUser(ld->get(), src, name, base_dn);
  if (!entry) return std::unexpected(entry.error());
  auto value = EncodeUnicodePwd(password);
  if (!value) return std::unexpected(value.error());
  berval bv{static_cast<ber_len_t>(value->size()), value->data()};
  berval* vals[] = {&bv, nullptr};
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>("unicodePwd");
  mod.mod_bvalues = vals;
  LDAPMod* mods[] = {&mod, nullptr};
  int rc = ldap_modify_ext_s(ld->get(), entry->dn.c_str(), mods, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return std::unexpected(LdapError(ld->get(), rc));
  return {};
}

// Not coroutines themselves: the job is built here and only the pool's
// awaitable is returned.
boost::asio::awaitable<std::expected<void, std::string>> CheckAccountOnPool(std::string name, std::string password) {
  auto job = [name = std::move(name), password = std::move(password)] { return CheckAccount(name, password); };
  return tv::async::BlockingPool().RunBlocking(job);
}

boost::asio::awaitable<std::expected<void, std::string>> UpdateLdapAccountPasswordOnPool(std::string name,
                                                                                         std::string password,
                                                                                         std::string base_dn) {
  auto job = [name = std::move(name), password = std::move(password), base_dn = std::move(base_dn)] {
    return UpdateLdapAccountPassword(name, password, base_dn);
  };
  return tv::async::BlockingPool().RunBlocking(job);
}

}  // namespace tvpn::internal::model
