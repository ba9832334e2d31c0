/*
 * Copies accounts from an LDAP directory into the account collection, on request or on a schedule.
 * GetSyncAccounts binds, searches and builds the list without touching the store, WriteImport
 * upserts that list and freezes what is absent from it, and importAccount joins the two across
 * their pools, for the scheduled job as well. Because absence means freezing, a failed search ends
 * the import before the first write. The schedule is process-wide state under one mutex, set by
 * syncJob at start-up and by later calls of ReplaceSyncJob.
 */
#include "tarnvale-admin-api/controller/identity/account_sync.h"

#include <bson/bson.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/async/pools.h"
#include "lib/cron/scheduler.h"
#include "lib/ldap/directory.h"
#include "lib/model/collections.h"
#include "lib/mongo/session.h"
#include "lib/mongo/with_copy.h"
#include "tarnvale-admin-api/config/config.h"
#include "lib/plog/plog.h"
#include "lib/text/ascii_case.h"
#include "lib/text/go_quote.h"
#include "lib/text/trim.h"
#include "lib/throttle/throttle.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::identity {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;

// Marks the accounts that belong to the directory. WriteImport matches on it for both the upsert
// and the freeze, so an account of the same name from another source is left alone.
constexpr const char* kSourceLdap = "ldap";
constexpr int64_t kDisabledFlag = 0x2;  // ACCOUNTDISABLE of userAccountControl

// Empty pieces are kept: "a; b" gives "a" and "b", "a;" gives "a" and "", and an empty text gives
// one empty base.
std::vector<std::string> SplitBases(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = list.find(';', from);
    const std::size_t end = at == std::string::npos ? list.size() : at;
    out.emplace_back(tv::text::TrimSpace(std::string_view(list).substr(from, end - from)));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The whole text has to be a decimal number. 514 is 0x202 and has the bit, 512 is 0x200 and has
// not; an empty or partly numeric value counts as not disabled.
bool Disabled(const std::string& user_account_control) {
  int64_t v = 0;
  const char* end = user_account_control.data() + user_account_control.size();
  auto [p, ec] = std::from_chars(user_account_control.data(), end, v);
  return ec == std::errc() && p == end && (v & kDisabledFlag) != 0;
}

// The first bytes of a name for a log line, cut where a character starts.
std::string NamePrefix(std::string_view name) {
  constexpr size_t kShown = 32;
  if (name.size() <= kShown) return tv::text::GoQuote(name);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back over them. Eleven
  // three-byte characters make 33 bytes: bytes 32 and 31 are continuations, byte 30 starts the
  // last character, and the ten before it are shown.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return tv::text::GoQuote(name.substr(0, cut)) + "...";
}

// The running synchronisation: replaced only under the lock.
std::mutex g_sync_mu;
// Null while no schedule runs. g_sync_settings is set exactly when this is, and both change under
// g_sync_mu.
std::unique_ptr<tv::cron::Scheduler> g_sync;
std::optional<DirectorySettings> g_sync_settings;

// Used by CheckSyncSpec and by the scheduler alike, so a specification that passes the check is
// read the same way when it is scheduled.
tv::cron::SchedulerOptions SyncOptions() {
  tv::cron::SchedulerOptions o;
  o.parse = {.fields = tv::cron::Fields::Six, .descriptors = true};
  o.zone = tv::cron::Zone::Local;
  return o;
}

// A scheduled run: runs that overlap wait for the directory's pool, not
// for other work's threads; a failure is one logger line.
tv::cron::Scheduler::Job ImportJob(DirectorySettings s) {
  // The job owns its copy of the settings: a change to the stored source reaches the schedule only
  // through a new job from ReplaceSyncJob.
  return [s = std::move(s)]() -> asio::awaitable<void> {
    auto r = co_await importAccount(s);
    if (!r) tv::plog::Println("导入过程出现错误:  " + r.error().text);
  };
}

}  // namespace

std::string MappedAttribute(const std::string& attribute_map, const char* key) {
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is not an object and so ends in the empty result.
  auto map = nlohmann::json::parse(attribute_map, nullptr, false);
  if (!map.is_object()) return {};
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<std::vector<tm::Account>, std::string> GetSyncAccounts(const DirectorySettings& s) {
  const config::Settings& cfg = config::Get();
  auto conn =
      tv::ldap::Connection::Open(s.ldapUrl, {.connect = cfg.LdapConnectLimit, .operation = cfg.LdapOperationLimit});
  if (!conn) return std::unexpected(conn.error());
  if (auto bound = conn->Bind(s.ldapUserName, s.ldapPassword); !bound) return std::unexpected(bound.error());
  const std::string name_attr = MappedAttribute(s.ldapAttributeMap, "username");
  const std::string real_attr = MappedAttribute(s.ldapAttributeMap, "realName");
  const std::string phone_attr = MappedAttribute(s.ldapAttributeMap, "phone");
  const std::string email_attr = MappedAttribute(s.ldapAttributeMap, "email");
  std::vector<tm::Account> out;
  // An entry found under two overlapping bases yields two accounts of one name. WriteImport writes
  // them in turn, so the baseDN of the later base remains.
  for (const std::string& base : SplitBases(s.ldapBaseDn)) {
    auto entries = conn->SearchAll(base, s.ldapFilter);
    // Drops the accounts of the earlier bases too: a partial list would make WriteImport freeze
    // everyone under the base that failed.
    if (!entries) return std::unexpected(entries.error());
    for (const tv::ldap::Entry& e : *entries) {
      tm::Account a;
      a.Name = tv::text::Lower(e.First(name_attr));
      // without a name every such entry would fall on one account named ""
      if (a.Name.empty()) continue;
      // no sign-in takes a longer name: such an account could never be used
      if (tv::throttle::NameTooLong(a.Name)) {
        tv::plog::Println(fmt::format("目录账号 {} 的登录名长 {} 字节, 超过 {} 字节, 未导入", NamePrefix(a.Name),
                                      a.Name.size(), tv::throttle::kMaxNameBytes));
        // Being left out of the list also means being frozen by WriteImport, if the store already
        // holds a directory account of this name.
        continue;
      }
      a.RealName = e.First(real_attr);
      if (!phone_attr.empty()) a.Phone = e.First(phone_attr);
      if (!email_attr.empty()) a.Email = e.First(email_attr);
      a.Source = kSourceLdap;
      a.BaseDN = base;
      a.Status = Disabled(e.First("userAccountControl")) ? tm::kAccountFrozen : tm::kAccountActive;
      out.push_back(std::move(a));
    }
  }
  return out;
}

asio::awaitable<std::expected<std::vector<tm::Account>, std::string>> FetchOnPool(DirectorySettings s,
                                                                                 std::stop_token stop) {
  auto fetch = [s = std::move(s)] { return GetSyncAccounts(s); };
  tv::async::Turn turn{.stop = std::move(stop)};
  auto r = co_await tv::async::DirectoryPool().Run(fetch, std::move(turn));
  // The result has two layers: the outer one fails when the turn was dropped before it ran, the
  // inner one is GetSyncAccounts' own result and is passed on unchanged.
  if (!r) co_return std::unexpected(std::string("the client closed the connection"));
  co_return std::move(*r);
}

asio::awaitable<std::expected<void, ImportFailure>> importAccount(DirectorySettings s, std::stop_token stop) {
  // The token is copied here because the write needs it again: a client that leaves after the
  // fetch can still stop the write before it begins.
  auto accounts = co_await FetchOnPool(std::move(s), stop);
  if (!accounts) co_return std::unexpected(ImportFailure{accounts.error(), true});
  auto write = [a = std::move(*accounts)](tv::mongo::Copy& db) { return WriteImport(db, a); };
  tv::async::Turn turn{.stop = std::move(stop), .long_job = true};
  auto written = co_await tv::mongo::WithCopy(write, std::move(turn));
  // The outer error means that the write never got its turn; the inner one is WriteImport's text
  // and may follow upserts that stay in the store. Both leave `directory` false.
  if (!written) co_return std::unexpected(ImportFailure{"the client closed the connection"});
  if (!*written) co_return std::unexpected(ImportFailure{written->error()});
  co_return std::expected<void, ImportFailure>{};
}

std::expected<void, std::string> WriteImport(tv::mongo::Copy& db, const std::vector<tm::Account>& accounts) {
  // Collects the written names as a BSON array, whose keys are "0", "1", "2" in order. It may own
  // heap memory, so the error return inside the loop has to destroy it as well.
  bson_t names = BSON_INITIALIZER;
  int i = 0;
  for (const tm::Account& a : accounts) {
    kit::Set set;
    set.Text("name", a.Name).Text("realName", a.RealName).Text("phone", a.Phone).Text("email", a.Email);
    set.Date("expireTime", kit::Time{}).Text("source", kSourceLdap).Text("baseDN", a.BaseDN);
    // The status comes from the directory on each import, so freezing or unfreezing a fetched
    // account by hand lasts only until the next one.
    set.Int("status", a.Status);
    const kit::Time now = kit::Now();
    tv::mongo::Doc update = set.Build(now);
    // Takes effect only when the upsert inserts; an account that already exists keeps its
    // createTime.
    bson_t on_insert;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$setOnInsert", &on_insert);
    BSON_APPEND_DATE_TIME(&on_insert, "createTime", now.ms);
    bson_append_document_end(update.get(), &on_insert);
    tv::mongo::Doc filter(BCON_NEW("name", BCON_UTF8(a.Name.c_str()), "source", BCON_UTF8(kSourceLdap)));
    auto r = tv::mongo::UpdateOne(db, tm::AccountTableName, filter.get(), update.get(), true);
    if (!r) {
      bson_destroy(&names);
      return std::unexpected(fmt::format("{} 账号导入出错 {}", a.Name, r.error().text));
    }
    const std::string key = std::to_string(i++);
    BSON_APPEND_UTF8(&names, key.c_str(), a.Name.c_str());
  }
  // The directory accounts that were not fetched are frozen; updateTime stays.
  tv::mongo::Doc filter(bson_new());
  // An empty list is no special case: $nin without names matches every account of this source, and
  // all of them are frozen.
  BSON_APPEND_UTF8(filter.get(), "source", kSourceLdap);
  bson_t name_cond;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "name", &name_cond);
  BSON_APPEND_ARRAY(&name_cond, "$nin", &names);
  bson_append_document_end(filter.get(), &name_cond);
  // The append above copied the array into the filter, so the original can go.
  bson_destroy(&names);
  tv::mongo::Doc freeze(BCON_NEW("$set", "{", "status", BCON_INT32(tm::kAccountFrozen), "}"));
  auto r = tv::mongo::UpdateMany(db, tm::AccountTableName, filter.get(), freeze.get());
  if (!r) return std::unexpected(r.error().text);
  return {};
}

std::expected<void, std::string> CheckSyncSpec(const std::string& spec) {
  auto parsed = tv::cron::Parse(spec, SyncOptions().parse);
  if (!parsed) return std::unexpected(parsed.error().text);
  return {};
}

std::expected<void, std::string> ReplaceSyncJob(asio::any_io_executor executor, std::optional<std::string> spec,
                                                const DirectorySettings& s) {
  std::lock_guard lock(g_sync_mu);
  std::unique_ptr<tv::cron::Scheduler> next;
  if (spec) {
    // Parsed before the old scheduler is touched, so the early return leaves both globals as they
    // were.
    next = std::make_unique<tv::cron::Scheduler>(executor, SyncOptions());
    if (auto added = next->Add(*spec, ImportJob(s)); !added) return std::unexpected(added.error().text);
  }
  // an import already under way is not interrupted
  if (g_sync) g_sync->Stop();
  g_sync = std::move(next);
  g_sync_settings.reset();
  if (g_sync) {
    g_sync->Start();
    g_sync_settings = s;
  }
  return {};
}

void syncJob(asio::any_io_executor executor) {
  tv::mongo::Doc all;
  auto first = tv::mongo::FindOne(tm::AccountSourceTableName, all.get());
  if (!first) return;  // none, or unreadable: disabled
  auto src = tv::record::FromBson<tm::AccountSource>(first->get());
  if (!src.Enable) return;
  DirectorySettings s{src.LdapUrl, src.LdapUserName, src.LdapPassword, src.LdapBaseDn, src.LdapFilter,
                      src.LdapAttributeMap};
  if (auto r = ReplaceSyncJob(executor, src.Cron, s); !r) {
    // Logged before _exit, which ends the process without static destructors or exit handlers.
    tv::plog::Println("账号源同步 job 无法启动 " + r.error());
    ::_exit(1);
  }
}

std::optional<DirectorySettings> RunningSyncForTest() {
  std::lock_guard lock(g_sync_mu);
  return g_sync_settings;
}

}  // namespace tadmin::controller::identity
