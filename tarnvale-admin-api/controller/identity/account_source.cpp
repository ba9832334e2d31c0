/*
 * Reads, saves, tries and runs the LDAP account source. The routes that take input bind it first;
 * a try, an import and a save with enable set then go through CheckOnStore, which may fill in the
 * stored password, and only after that contact the directory through FetchOnPool or importAccount.
 * An Answer whose code is not kCodeOk ends the handler with that reply. A save writes the document
 * before it replaces the running schedule, so refused input changes neither.
 */
#include "tarnvale-admin-api/controller/identity/account_source.h"

#include <bson/bson.h>

#include <boost/asio/this_coro.hpp>

#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/identity/account_sync.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::identity {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;

constexpr const char* kNeedPassword = "请填写ldap用户的密码";

// Shared by both inputs, so a try and a save accept the same directory fields. The password is the
// one directory field that is not required: empty asks for the stored one, see ReusePassword.
template <class V, class R>
void DirectoryParams(V& v, R& r) {
  v.Text("id", r.id);
  v.Text("ldapUrl", r.dir.ldapUrl, {.binding = "required"});
  v.Text("ldapUserName", r.dir.ldapUserName, {.binding = "required"});
  v.Text("ldapPassword", r.dir.ldapPassword);
  v.Text("ldapBaseDn", r.dir.ldapBaseDn, {.binding = "required"});
  v.Text("ldapFilter", r.dir.ldapFilter, {.binding = "required"});
  v.Text("ldapAttributeMap", r.dir.ldapAttributeMap, {.binding = "required"});
}

struct TrialInput {
  static constexpr const char* kTypeName = "AccountSourceTestInput";
  std::string id;
  DirectorySettings dir;
  template <class V, class R>
  static void Params(V& v, R& r) {
    DirectoryParams(v, r);
  }
};

struct SaveInput {
  static constexpr const char* kTypeName = "AccountSourceInput";
  std::string id;
  DirectorySettings dir;
  std::string cron;
  bool enable = false;
  template <class V, class R>
  static void Params(V& v, R& r) {
    DirectoryParams(v, r);
    // Required even for a disabled source, but parsed only when enable is set. A disabled source
    // can therefore be stored with a text that is no schedule; syncJob returns before it would use
    // it.
    v.Text("cron", r.cron, {.binding = "required"});
    v.Bool("enable", r.enable);
  }
};

// Has three results: the document; nullopt with *fail untouched when no document has this id;
// nullopt with *fail set when the store failed. Callers pass a fresh Answer and must look at
// fail.code before they take nullopt for an absent document.
std::optional<tm::AccountSource> StoredById(tv::mongo::Copy& db, const kit::ObjectId& id, kit::Answer* fail) {
  auto doc = kit::FindOne<tm::AccountSource>(db, tm::AccountSourceTableName, kit::Filter().Id(id));
  if (doc) return *doc;
  if (!doc.error().not_found) *fail = kit::StoreFail(doc.error());
  return std::nullopt;
}

// An empty password takes the stored one of the document `id` names, but
// only for the stored directory and service account: the password must not
// go to a server the caller names.
std::optional<kit::Answer> ReusePassword(tv::mongo::Copy& db, const std::string& id, DirectorySettings& dir) {
  if (!dir.ldapPassword.empty()) return std::nullopt;
  auto oid = kit::ToId(id);
  if (!oid) return kit::ParamFail(kNeedPassword);
  kit::Answer fail;
  auto stored = StoredById(db, *oid, &fail);
  if (fail.code != tv::resp::kCodeOk) return fail;
  if (!stored) return std::nullopt;  // no such document: the bind refuses the empty password
  // Both texts must match exactly as stored: a URL that differs only by a trailing slash counts as
  // another directory and needs the password typed again.
  if (stored->LdapUrl != dir.ldapUrl || stored->LdapUserName != dir.ldapUserName) return kit::ParamFail(kNeedPassword);
  dir.ldapPassword = stored->LdapPassword;
  return std::nullopt;
}

// The password and map checks, in order.
std::optional<kit::Answer> CheckDirectory(tv::mongo::Copy& db, const std::string& id, DirectorySettings& dir) {
  if (auto refused = ReusePassword(db, id, dir)) return refused;
  // GetSyncAccounts takes the account name from this attribute and skips entries whose name is
  // empty, so the map has to name it. The map {"username":"uid"} passes here and is refused by the
  // next check, as realName is missing.
  if (MappedAttribute(dir.ldapAttributeMap, "username").empty()) return kit::ParamFail("属性映射必须要设置username属性");
  if (MappedAttribute(dir.ldapAttributeMap, "realName").empty()) return kit::ParamFail("属性映射必须要设置realName属性");
  return std::nullopt;
}

nlohmann::ordered_json AccountRows(const std::vector<tm::Account>& accounts) {
  if (accounts.empty()) return nullptr;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const tm::Account& a : accounts) {
    nlohmann::ordered_json row = tv::record::ToJson(a);
    // The whole record is turned into JSON, so the hash field has to be taken out of each row by
    // name.
    row.erase("password");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Saves the source: the document `id` names, else the first one (one
// source is meant to exist), else a new one. An empty password keeps the
// stored one, for the stored directory and service account only.
kit::Answer Save(tv::mongo::Copy& db, const SaveInput& in) {
  std::optional<kit::ObjectId> target = kit::ToId(in.id);
  std::optional<tm::AccountSource> stored;
  if (target) {
    kit::Answer fail;
    stored = StoredById(db, *target, &fail);
    if (fail.code != tv::resp::kCodeOk) return fail;
  } else {
    auto first = kit::FindOne<tm::AccountSource>(db, tm::AccountSourceTableName, kit::Filter());
    // not_found is no failure here: it leaves target empty and leads to the insert at the end.
    if (!first && !first.error().not_found) return kit::StoreFail(first.error());
    if (first) {
      stored = *first;
      target = first->Id;
    }
  }
  // Applies the rule of ReusePassword again, because a save with enable off does not pass through
  // CheckOnStore. When that check did fill in the password, this condition is false.
  if (in.dir.ldapPassword.empty() && stored &&
      (stored->LdapUrl != in.dir.ldapUrl || stored->LdapUserName != in.dir.ldapUserName))
    return kit::ParamFail(kNeedPassword);
  if (target) {
    kit::Set s;
    s.Text("ldapUrl", in.dir.ldapUrl).Text("ldapUserName", in.dir.ldapUserName);
    s.TextIfGiven("ldapPassword", in.dir.ldapPassword).Text("ldapBaseDn", in.dir.ldapBaseDn);
    s.Text("ldapFilter", in.dir.ldapFilter).Text("ldapAttributeMap", in.dir.ldapAttributeMap);
    s.Text("cron", in.cron).Bool("enable", in.enable);
    auto r = kit::UpdateById(db, tm::AccountSourceTableName, *target, s);
    return r ? kit::Ok() : kit::StoreFail(r.error());
  }
  tm::AccountSource src;
  src.Id = kit::ObjectId::Generate();
  src.LdapUrl = in.dir.ldapUrl;
  src.LdapUserName = in.dir.ldapUserName;
  src.LdapPassword = in.dir.ldapPassword;
  src.LdapBaseDn = in.dir.ldapBaseDn;
  src.LdapFilter = in.dir.ldapFilter;
  src.LdapAttributeMap = in.dir.ldapAttributeMap;
  src.Cron = in.cron;
  src.Enable = in.enable;
  src.CreateTime = src.UpdateTime = kit::Now();
  auto r = kit::Insert(db, tm::AccountSourceTableName, src);
  return r ? kit::Ok() : kit::StoreFail(r.error());
}

}  // namespace

asio::awaitable<void> GetAccountSource(tv::http::Context& c) {
  kit::StoreJob job = [](tv::mongo::Copy& db) -> kit::Answer {
    // Counting first tells an empty collection, which is answered with null, from a failed read.
    // Past this point a missing document is reported as a store failure.
    auto n = kit::Count(db, tm::AccountSourceTableName, kit::Filter());
    if (!n) return kit::StoreFail(n.error());
    if (*n == 0) return kit::Ok();
    tv::mongo::Doc opts(BCON_NEW("projection", "{", "ldapPassword", BCON_INT32(0), "}"));
    tv::mongo::Doc all;
    auto doc = tv::mongo::FindOne(db, tm::AccountSourceTableName, all.get(), opts.get());
    if (!doc) return kit::StoreFail(doc.error());
    auto src = tv::record::FromBson<tm::AccountSource>(doc->get());
    src.LdapPassword.clear();  // never answered
    return kit::Ok(tv::record::ToJson(src));
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

namespace {

// The password and map checks on the store's pool; the reused password
// lands in `dir`.
asio::awaitable<kit::Answer> CheckOnStore(tv::http::Context& c, const std::string& id, DirectorySettings& dir) {
  // The job writes to `dir` by reference while it runs on the pool. This holds because this
  // coroutine and the handler that owns the input stay suspended until Run has finished; the job
  // must not be started without being awaited.
  kit::StoreJob job = [&id, &dir](tv::mongo::Copy& db) -> kit::Answer {
    if (auto refused = CheckDirectory(db, id, dir)) return *refused;
    return kit::Ok();
  };
  co_return co_await kit::Run(c, job);
}

}  // namespace

asio::awaitable<void> SetAccountSource(tv::http::Context& c) {
  SaveInput in;
  if (!kit::Bind(in, c)) co_return;
  // An enabled source has to work before anything is stored: the checks, a real bind and search,
  // then the schedule text. The fetched accounts are dropped, since a save imports nothing itself.
  // A disabled source skips all of this, so it can be saved while the directory is unreachable.
  if (in.enable) {
    if (kit::Answer a = co_await CheckOnStore(c, in.id, in.dir); a.code != tv::resp::kCodeOk) {
      kit::Reply(c, a);
      co_return;
    }
    auto fetched = co_await FetchOnPool(in.dir, c.ClientGone());
    if (!fetched) {
      kit::Reply(c, kit::ParamFail(fetched.error()));
      co_return;
    }
    if (auto spec = CheckSyncSpec(in.cron); !spec) {
      kit::Reply(c, kit::ParamFail(spec.error()));
      co_return;
    }
  }
  kit::StoreJob job = [&in](tv::mongo::Copy& db) { return Save(db, in); };
  kit::Answer a = co_await kit::Run(c, job);
  if (a.code == tv::resp::kCodeOk) {
    auto ex = co_await asio::this_coro::executor;
    // Stays empty for a disabled source, which makes ReplaceSyncJob stop the running schedule and
    // start none. With enable set, in.dir already holds the reused password, so the scheduled job
    // can bind with it.
    std::optional<std::string> spec;
    if (in.enable) spec = in.cron;
    if (auto r = ReplaceSyncJob(ex, spec, in.dir); !r) a = kit::ParamFail(r.error());
  }
  kit::Reply(c, a);
}

asio::awaitable<void> TestAccountSourceSetting(tv::http::Context& c) {
  TrialInput in;
  if (!kit::Bind(in, c)) co_return;
  if (kit::Answer a = co_await CheckOnStore(c, in.id, in.dir); a.code != tv::resp::kCodeOk) {
    kit::Reply(c, a);
    co_return;
  }
  auto accounts = co_await FetchOnPool(in.dir, c.ClientGone());
  if (!accounts) {
    kit::Reply(c, kit::ParamFail(accounts.error()));
    co_return;
  }
  kit::Reply(c, kit::Ok(AccountRows(*accounts)));
}

// Imports with the settings that were sent; it neither saves them nor touches the schedule.
asio::awaitable<void> ImportAccountSource(tv::http::Context& c) {
  TrialInput in;
  if (!kit::Bind(in, c)) co_return;
  if (kit::Answer a = co_await CheckOnStore(c, in.id, in.dir); a.code != tv::resp::kCodeOk) {
    kit::Reply(c, a);
    co_return;
  }
  auto r = co_await importAccount(in.dir, c.ClientGone());
  if (!r) {
    // The directory's failure is the input's (as for a trial), the store's a database error.
    const int code = r.error().directory ? tv::resp::kCodeParam : tv::resp::kCodeDatabase;
    kit::Reply(c, kit::Fail(code, "导入过程出现错误: " + r.error().text));
    co_return;
  }
  kit::Reply(c, kit::Ok());
}

}  // namespace tadmin::controller::identity
