/*
 * Talks to an LDAP directory through libldap's synchronous calls, each run under a time limit.
 * Open sets the options and connects, Bind, Search and Replace send one request each, and
 * SearchAll repeats SearchOnce while the server hands back a page cookie. All blocking steps pass
 * through Watched, which lends the connection's Watch to one process-wide Watchdog thread for the
 * length of the call. The watchdog's mutex guards the socket number and the armed and fired flags,
 * which libldap's connect and close callbacks, the calling thread and the watchdog thread share.
 */
#include "lib/ldap/directory.h"

#include <ldap.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/text/ascii_case.h"
#include "lib/text/hex.h"

namespace tv::ldap {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPagedResultsOid = "1.2.840.113556.1.4.319";

std::mutex g_ca_mu;
std::string g_ca_file;

// Returns a copy, so the lock is not held while Open uses the path.
std::string CaFileForTest() {
  std::lock_guard lk(g_ca_mu);
  return g_ca_file;
}

// ld may be null when there is no handle yet; the text is then libldap's message for rc alone.
// Otherwise the server's diagnostic is appended after a colon if it is not blank. libldap
// allocates that string, so it is freed here even when blank.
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

// Whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000 us, 400 ms
// becomes 0 s and 400000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

// The socket of one connection as the watchdog sees it. libldap gives no
// limit to a TLS handshake, and its own limits cover only some waits: the
// watchdog ends any step that overruns by shutting the socket's receiving
// side, which wakes whatever read or poll the step is blocked in.
struct Connection::Watch {
  // libldap keeps a pointer to this struct, and its lc_arg points back to the Watch. The Watch
  // must therefore stay at one address until the handle is unbound.
  ldap_conncb cb{};
  int fd = -1;         // under the watchdog's lock; -1 once libldap closes it
  // True exactly while the watchdog's list holds an entry for this Watch; only then may the
  // iterator below be used.
  bool armed = false;  // under the watchdog's lock
  bool fired = false;  // under the watchdog's lock
  std::multimap<Clock::time_point, Watch*>::iterator at;
};

namespace {

class Watchdog {
 public:
  static Watchdog& Get() {
    // Never destroyed, because the detached thread goes on using the mutex and the list until the
    // process ends.
    static auto* w = new Watchdog();  // lives as long as the process
    return *w;
  }
  void SetFd(Connection::Watch* w, int fd) {
    std::lock_guard lk(mu_);
    w->fd = fd;
  }
  // One Watch carries one deadline at a time, so each Arm needs its Disarm before the next. The
  // thread is woken only when the new deadline is the earliest: if it already sleeps towards a
  // deadline 1 s away, one 10 s away needs no wake-up.
  void Arm(Connection::Watch* w, std::chrono::milliseconds limit) {
    std::lock_guard lk(mu_);
    w->fired = false;
    w->armed = true;
    w->at = due_.emplace(Clock::now() + limit, w);
    if (due_.begin() == w->at) cv_.notify_one();
  }
  // Whether the step overran.
  bool Disarm(Connection::Watch* w) {
    std::lock_guard lk(mu_);
    // Once the deadline has fired, Run has already erased the entry and the iterator is dead, so
    // armed decides whether to erase. After Disarm the list no longer refers to w, and the Watch
    // may be destroyed.
    if (w->armed) due_.erase(w->at);
    w->armed = false;
    return w->fired;
  }

 private:
  // Started in the constructor's body, when the mutex, the condition variable and the list already
  // exist.
  Watchdog() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // A copy: Disarm may erase the entry while this waits.
      const Clock::time_point next = due_.begin()->first;
      // A wait can end early, by a spurious wake-up or because an earlier deadline came in. The
      // loop therefore starts over and reads the first entry again instead of assuming that next
      // has passed.
      if (Clock::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      Connection::Watch* w = due_.begin()->second;
      due_.erase(due_.begin());
      w->armed = false;
      w->fired = true;
      // Still libldap's socket: it clears fd, under this lock, before closing it.
      if (w->fd >= 0) ::shutdown(w->fd, SHUT_RD);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Connection::Watch*> due_;
};

// Called by libldap when it has a connected socket. Until then fd is -1 and an overrun has nothing
// to shut down; the network timeout set in Open limits that phase. Returning 0 lets libldap go on
// with the connection.
int OnConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* ctx) {
  int fd = -1;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
  Watchdog::Get().SetFd(static_cast<Connection::Watch*>(ctx->lc_arg), fd);
  return 0;
}

void OnClose(LDAP*, Sockbuf*, ldap_conncb* ctx) {
  Watchdog::Get().SetFd(static_cast<Connection::Watch*>(ctx->lc_arg), -1);
}

// Runs one blocking step under the watchdog; its libldap result code, with
// an overrun reported as LDAP_TIMEOUT.
template <class F>
int Watched(Connection::Watch* w, std::chrono::milliseconds limit, F&& step) {
  // The step runs without the watchdog's lock. It must, as the callbacks take that lock when
  // libldap opens or closes the socket inside the step.
  Watchdog::Get().Arm(w, limit);
  const int rc = step();
  // Past its limit the socket is shut, whatever the step returned.
  return Watchdog::Get().Disarm(w) ? LDAP_TIMEOUT : rc;
}

}  // namespace

Connection::Connection(LDAP* ld, std::unique_ptr<Watch> watch, Limits limits)
    : ld_(ld), watch_(std::move(watch)), limits_(limits) {}

// The source is left with a null handle, so its destructor unbinds nothing. Moving the unique_ptr
// leaves the Watch itself in place, which keeps libldap's callback pointer valid.
Connection::Connection(Connection&& o) noexcept
    : ld_(std::exchange(o.ld_, nullptr)), watch_(std::move(o.watch_)), limits_(o.limits_), paging_(o.paging_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old handle must be unbound before watch_ is overwritten below: unbinding calls OnClose,
    // which still uses the old Watch.
    Close();
    ld_ = std::exchange(o.ld_, nullptr);
    watch_ = std::move(o.watch_);
    limits_ = o.limits_;
    paging_ = o.paging_;
  }
  return *this;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  // The unbind closes the socket; the watch (its callback) goes after it.
  if (ld_) ldap_unbind_ext_s(std::exchange(ld_, nullptr), nullptr, nullptr);
}

// The comparison is case-sensitive, so "uid" does not find an attribute returned as "UID". The
// first match decides, even when it has no values.
std::string Entry::First(const std::string& name) const {
  for (const Attribute& a : attributes)
    if (a.name == name) return a.values.empty() ? std::string() : a.values.front();
  return {};
}

std::expected<Connection, std::string> Connection::Open(const std::string& url, Limits limits) {
  const std::string scheme = LowerScheme(url);
  if (scheme != "ldap" && scheme != "ldaps")
    return std::unexpected("unsupported directory URL scheme \"" + scheme + "\" (ldap or ldaps)");
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, url.c_str());
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(nullptr, rc));
  auto watch = std::make_unique<Watch>();
  watch->cb.lc_add = OnConnect;
  watch->cb.lc_del = OnClose;
  watch->cb.lc_arg = watch.get();
  // Kept because the unique_ptr moves into conn, which from the next line on owns both handle and
  // Watch; every early return then unbinds and frees them.
  Watch* w = watch.get();
  Connection conn(raw, std::move(watch), limits);
  int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Otherwise libldap would follow referrals to other servers by itself.
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  int never = LDAP_DEREF_NEVER;
  ldap_set_option(raw, LDAP_OPT_DEREF, &never);
  timeval connect = ToTimeval(limits.connect);
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &connect);
  // The synchronous calls' own wait for an answer; the watchdog backs it.
  timeval operation = ToTimeval(limits.operation);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &operation);
  ldap_set_option(raw, LDAP_OPT_CONNECT_CB, &w->cb);
  if (scheme == "ldaps") {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    std::string ca = CaFileForTest();
    if (!ca.empty()) ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    // 0 asks for a client context. This option comes last because it builds the TLS context from
    // the options set so far; a CA file set after it would not be used.
    int server = 0;
    ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &server);
  }
  // Connects now rather than at the first request, so that the connect limit covers the TCP
  // connect and the handshake. The callback must be registered before this, or the watchdog would
  // never learn the socket.
  rc = Watched(w, limits.connect, [raw] { return ldap_connect(raw); });
  if (rc == LDAP_TIMEOUT) return std::unexpected(TimedOut(limits.connect));
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(raw, rc));
  return conn;
}

std::expected<void, std::string> Connection::Bind(const std::string& dn, const std::string& password) {
  if (password.empty()) return std::unexpected(std::string("empty password not allowed by the client"));
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  LDAP* ld = ld_;
  const int rc = Watched(watch_.get(), limits_.operation, [&] {
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  });
  // LDAP_TIMEOUT can come from the watchdog or from libldap's own timeout; both give the same
  // text.
  if (rc == LDAP_TIMEOUT) return std::unexpected(TimedOut(limits_.operation));
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld, rc));
  return {};
}

std::expected<void, std::string> Connection::SearchOnce(const std::string& base, const std::string& filter,
                                                        std::vector<Entry>* out, std::string* cookie) {
  LDAP* ld = ld_;
  LDAPControl* page = nullptr;
  if (cookie) {
    // An empty cookie asks for the first page. The 0 in the next call marks the control as not
    // critical, so a server that does not know it may ignore it.
    berval c{static_cast<ber_len_t>(cookie->size()), cookie->data()};
    int rc = ldap_create_page_control(ld, kPageSize, &c, 0, &page);
    if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld, rc));
  }
  LDAPControl* controls[] = {page, nullptr};
  LDAPMessage* raw = nullptr;
  // No time limit is sent; the wait for the answer is the operation's limit.
  int rc = Watched(watch_.get(), limits_.operation, [&] {
    return ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0,
                             page ? controls : nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
  });
  if (page) ldap_control_free(page);
  // Takes ownership before rc is looked at, since a failed search can also leave a result to free.
  // With "Size limit exceeded" the entries that did arrive are dropped.
  std::unique_ptr<LDAPMessage, MsgFree> res(raw);
  if (rc == LDAP_TIMEOUT) return std::unexpected(TimedOut(limits_.operation));
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld, rc));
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
        // Values are copied by length, so binary values with zero bytes stay whole.
        for (berval** v = vals; *v; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      // Freed only now, as the value lookup above still needs the name; attr holds its own copy.
      ldap_memfree(a);
      entry.attributes.push_back(std::move(attr));
    }
    // The 0 frees only the BerElement, not the buffer, which belongs to the message.
    if (ber) ber_free(ber, 0);
    out->push_back(std::move(entry));
  }
  if (!cookie) return {};
  // The next page's cookie; none (or no answer control) ends the search.
  cookie->clear();
  for (LDAPMessage* m = ldap_first_message(ld, raw); m; m = ldap_next_message(ld, m)) {
    if (ldap_msgtype(m) != LDAP_RES_SEARCH_RESULT) continue;
    LDAPControl** got = nullptr;
    int err = LDAP_SUCCESS;
    // The final 0 keeps libldap from freeing the message, which res still owns.
    if (ldap_parse_result(ld, m, &err, nullptr, nullptr, nullptr, &got, 0) != LDAP_SUCCESS || !got) break;
    if (LDAPControl* c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, got, nullptr)) {
      ber_int_t estimate = 0;
      berval next{0, nullptr};
      if (ldap_parse_pageresponse_control(ld, c, &estimate, &next) == LDAP_SUCCESS && next.bv_val) {
        cookie->assign(next.bv_val, next.bv_len);
        ber_memfree(next.bv_val);
      }
    }
    ldap_controls_free(got);
    break;
  }
  return {};
}

// Reads supportedControl from the root entry (empty base, base scope) once per connection and
// keeps the answer in paging_. A failed query counts as no.
bool Connection::OffersPaging() {
  if (paging_ < 0) {
    LDAP* ld = ld_;
    char attr[] = "supportedControl";
    char* attrs[] = {attr, nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = Watched(watch_.get(), limits_.operation, [&] {
      return ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 1,
                               &raw);
    });
    std::unique_ptr<LDAPMessage, MsgFree> res(raw);
    paging_ = 0;
    if (rc == LDAP_SUCCESS)
      if (LDAPMessage* e = ldap_first_entry(ld, raw))
        if (berval** vals = ldap_get_values_len(ld, e, attr)) {
          for (berval** v = vals; *v; ++v)
            if (std::string((*v)->bv_val, (*v)->bv_len) == kPagedResultsOid) paging_ = 1;
          ldap_value_free_len(vals);
        }
  }
  return paging_ == 1;
}

std::expected<std::vector<Entry>, std::string> Connection::Search(const std::string& base,
                                                                  const std::string& filter) {
  std::vector<Entry> out;
  if (auto r = SearchOnce(base, filter, &out, nullptr); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<Entry>, std::string> Connection::SearchAll(const std::string& base,
                                                                     const std::string& filter) {
  if (!OffersPaging()) return Search(base, filter);
  std::vector<Entry> out;
  std::string cookie;
  // The cookie is empty both before the first page and after the last, so the test must follow the
  // request. 1200 entries take three rounds of 500, 500 and 200. An error on a later page discards
  // the earlier ones.
  do {
    if (auto r = SearchOnce(base, filter, &out, &cookie); !r) return std::unexpected(r.error());
  } while (!cookie.empty());
  return out;
}

std::expected<void, std::string> Connection::Replace(const std::string& dn, const std::string& attribute,
                                                     const std::string& value) {
  berval bv{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval* vals[] = {&bv, nullptr};
  LDAPMod mod{};
  // LDAP_MOD_BVALUES makes libldap read mod_bvalues, whose values carry a length, instead of C
  // strings. Both arrays end with a null pointer.
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>(attribute.c_str());
  mod.mod_bvalues = vals;
  LDAPMod* mods[] = {&mod, nullptr};
  LDAP* ld = ld_;
  const int rc = Watched(watch_.get(), limits_.operation,
                         [&] { return ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr); });
  if (rc == LDAP_TIMEOUT) return std::unexpected(TimedOut(limits_.operation));
  if (rc != LDAP_SUCCESS) return std::unexpected(Error(ld, rc));
  return {};
}

// Escapes the characters with a meaning in filters, and the zero byte, as a backslash and hex:
// "a*b" becomes "a\2ab". Other bytes, UTF-8 included, pass unchanged.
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

// Whole seconds are given in s, anything else in ms: 10000 gives "10 s", 1500 gives "1500 ms".
std::string TimedOut(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "Timed out: no answer from the directory within " + span;
}

// Open reads the path, so a change affects only ldaps connections opened afterwards.
void SetCaFileForTest(const std::string& path) {
  std::lock_guard lk(g_ca_mu);
  g_ca_file = path;
}

}  // namespace tv::ldap
