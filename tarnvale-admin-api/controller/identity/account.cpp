/*
 * Lists, creates, changes, freezes and deletes accounts, and sets their passwords. Each handler
 * binds its input, refuses what it can without the store, then hands kit::RunAndReply a job that
 * owns the values it needs. An account's group is not part of its record: it is a separate link
 * holding the account id as hex text, so listing joins the links in, updating replaces them and
 * deleting removes them. Within a job the steps run in order and the first failing write ends it
 * with a failure answer.
 */
#include "tarnvale-admin-api/controller/identity/account.h"

#include <unordered_map>

#include "lib/model/account.h"
#include "lib/model/collections.h"
#include "lib/model/ip_map.h"
#include "lib/model/policy.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/identity/links.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/user.h"

namespace tadmin::controller::identity {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using kit::Filter;
using kit::ObjectId;

// A list row: the account, then its group.
struct AccountRow {
  tm::Account account;
  std::string GroupId, GroupName;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // Visits the account's fields on the same visitor, so the group keys sit beside them in one
    // flat row instead of a nested object.
    tm::Account::Fields(v, r.account);
    v.Text("groupId", r.GroupId);
    v.Text("groupName", r.GroupName);
  }
};

// What a created account stores: a local account without a directory DN.
struct NewAccount {
  // Set by the handler before the insert, because the group link written afterwards needs it.
  ObjectId Id;
  std::string Name, RealName, Email, Password, Phone;
  tv::record::Time ExpireTime;
  std::string Source = "local";
  int64_t Status = tm::kAccountActive;
  tv::record::Time CreateTime, UpdateTime;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("name", r.Name);
    v.Text("realName", r.RealName);
    v.Text("email", r.Email);
    v.Text("password", r.Password);
    v.Date("expireTime", r.ExpireTime);
    v.Text("phone", r.Phone);
    v.Id(r.Id);
    v.Text("source", r.Source);
    v.Int("status", r.Status);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

struct ListInput {
  static constexpr const char* kTypeName = "GetAccountInput";
  std::string name, realName, email, phone;
  int64_t status = 0;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    v.Text("realName", r.realName);
    v.Text("email", r.email);
    v.Text("phone", r.phone);
    v.Int("status", r.status);
    kit::PageParams(v, r.page);
  }
};

struct CreateInput {
  static constexpr const char* kTypeName = "CreateAccountInput";
  std::string name, realName, email, password, confirmpassword, selectedGroupId, phone;
  // Params only collects the raw JSON value; Decode reads it into expireTime, the member the
  // handler stores.
  nlohmann::json expireTimeRaw;
  tv::record::Time expireTime;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name, {.binding = "required"});
    v.Text("realName", r.realName, {.binding = "required"});
    v.Text("email", r.email, {.binding = "required"});
    v.Text("password", r.password, {.binding = "required"});
    v.Text("confirmpassword", r.confirmpassword, {.binding = "required"});
    v.Text("selectedGroupId", r.selectedGroupId);
    v.Json("expireTime", r.expireTimeRaw);
    v.Text("phone", r.phone);
  }
  std::optional<std::string> Decode() { return kit::ReadRaw("expireTime", expireTimeRaw, expireTime); }
};

// Only the id is required. What a missing field does to the stored record is decided where
// UpdateAccount builds its set.
struct UpdateInput {
  static constexpr const char* kTypeName = "UpdateAccountInput";
  std::string id, name, realName, email, selectedGroupId, phone;
  nlohmann::json expireTimeRaw;
  tv::record::Time expireTime;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("name", r.name);
    v.Text("realName", r.realName);
    v.Text("email", r.email);
    v.Text("selectedGroupId", r.selectedGroupId);
    v.Json("expireTime", r.expireTimeRaw);
    v.Text("phone", r.phone);
  }
  std::optional<std::string> Decode() { return kit::ReadRaw("expireTime", expireTimeRaw, expireTime); }
};

struct PasswordInput {
  static constexpr const char* kTypeName = "ChangeAccountPasswordInput";
  std::string name, password, confirmpassword;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name, {.binding = "required"});
    v.Text("password", r.password, {.binding = "required"});
    v.Text("confirmpassword", r.confirmpassword, {.binding = "required"});
  }
};

// The rows of a page with their groups: the page's links in one read, the
// groups they name in another. A row takes the first link of its account;
// a failed read leaves the group fields empty.
nlohmann::ordered_json AccountRows(tv::mongo::Copy& db, const kit::Docs& docs) {
  std::vector<AccountRow> rows;
  std::vector<std::string> ids;
  rows.reserve(docs.size());
  for (const auto& d : docs) {
    rows.push_back({tv::record::FromBson<tm::Account>(d.get()), {}, {}});
    // Links refer to accounts by hex text, so the ids are gathered in that form and in row order.
    ids.push_back(rows.back().account.Id.Hex());
  }
  std::unordered_map<std::string, std::string> group_of;  // account id -> group id
  // With links to g1 and then g2 for one account, try_emplace keeps g1. If the read fails the map
  // stays empty and the rows are still listed.
  if (auto links = kit::FindAllIn<tm::AccountGroup>(db, tm::AccountGroupTableName, "accountId", ids))
    for (auto& l : *links) group_of.try_emplace(l.AccountId, std::move(l.GroupId));
  std::vector<std::string> groups;
  for (AccountRow& r : rows)
    if (auto g = group_of.find(r.account.Id.Hex()); g != group_of.end() && kit::ValidId(g->second)) {
      // Reached only for a valid group id; a link holding anything else counts as no link, and the
      // row keeps its empty GroupId.
      r.GroupId = g->second;
      groups.push_back(g->second);
    }
  const kit::Names names = kit::Names::Read(db, tm::GroupTableName, groups);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // A second pass is needed because the names can be read only once the group ids of the whole
  // page are known. Rows keep the order of docs.
  for (AccountRow& r : rows) {
    r.GroupName = names.Of(r.GroupId);
    out.push_back(tv::record::ToJson(r));
  }
  return out;
}

asio::awaitable<void> SetStatus(tv::http::Context& c, int64_t status) {
  kit::IdsInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Set s;
  s.Int("status", status);
  kit::StoreJob job = [ids = kit::IdList(in.ids), s = std::move(s)](tv::mongo::Copy& db) -> kit::Answer {
    // Every write that did not fail is answered with Ok; how many accounts matched the ids is not
    // looked at.
    auto r = kit::UpdateMany(db, tm::AccountTableName, Filter().InIds(ids), s);
    return r ? kit::Ok() : kit::StoreFail(r.error());
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace

asio::awaitable<void> GetAccount(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  // Pattern also holds for an empty text, as in the device list, so an account must have all four
  // fields to be listed. NewAccount writes them all, even when phone is empty.
  f.Pattern("name", in.name).Pattern("realName", in.realName).Pattern("email", in.email).Pattern("phone", in.phone);
  // 0 is what status holds when the query gives none, so it sets no condition; asking for status 0
  // lists every status.
  if (in.status != 0) f.Eq("status", in.status);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    // The password record is kept out of the rows. AccountRows gets just the documents of this
    // page, which bounds its link and group reads.
    return kit::PagedList(db, tm::AccountTableName, f, page, {.hide = {"password"}}, AccountRows);
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> CreateAccount(tv::http::Context& c) {
  CreateInput in;
  if (!kit::Bind(in, c)) co_return;
  // An empty optional means accepted, so the password check runs only after the name has passed; a
  // request wrong in both is told about the name.
  if (auto refusal = system::NameRefusal(in.name).or_else(
          [&] { return system::PasswordRefusal(in.password, in.confirmpassword); })) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  NewAccount a;
  a.Id = ObjectId::Generate();
  a.Name = kit::LowerCase(in.name);
  a.RealName = in.realName;
  a.Email = in.email;
  a.Phone = in.phone;
  a.ExpireTime = in.expireTime;
  a.CreateTime = a.UpdateTime = kit::Now();
  // The lambda is mutable because it fills in a.Password. Hashing comes before the insert, so a
  // failure there stores nothing, and the link comes last, so a failed insert leaves no link
  // behind.
  kit::StoreJob job = [a = std::move(a), group = kit::ToId(in.selectedGroupId),
                       password = in.password](tv::mongo::Copy& db) mutable -> kit::Answer {
    auto hash = kit::PasswordRecord(password);
    if (!hash) return hash.error();
    a.Password = std::move(*hash);
    if (auto r = kit::Insert(db, tm::AccountTableName, a); !r) return kit::StoreFail(r.error());
    if (!group) return kit::Ok();
    return kit::Done(LinkAccount(db, a.Id.Hex(), group->Hex()));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdateAccount(tv::http::Context& c) {
  UpdateInput in;
  if (!kit::Bind(in, c)) co_return;
  if (auto refusal = system::NameRefusal(in.name)) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // An empty name, realName or email is left out of the set and keeps its stored value, while
  // expireTime and phone are written as bound: a request without phone empties it.
  s.TextIfGiven("name", kit::LowerCase(in.name)).TextIfGiven("realName", in.realName).TextIfGiven("email", in.email);
  s.Date("expireTime", in.expireTime).Text("phone", in.phone);
  kit::StoreJob job = [id = *id, s = std::move(s), group = kit::ToId(in.selectedGroupId)](tv::mongo::Copy& db) -> kit::Answer {
    const std::string account = id.Hex();
    // The old links must go first, since this filter would also match the new one. An account in
    // g1 updated with g2 ends in g2 alone; without a usable group id it ends in no group.
    if (auto r = kit::DeleteMany(db, tm::AccountGroupTableName, Filter().Eq("accountId", account)); !r)
      return kit::StoreFail(r.error());
    if (group)
      if (auto r = LinkAccount(db, account, group->Hex()); !r) return kit::StoreFail(r.error());
    return kit::Done(kit::UpdateById(db, tm::AccountTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteAccount(tv::http::Context& c) {
  kit::IdsInput in;
  if (!kit::Bind(in, c)) co_return;
  // The same ids in two forms: ids match the accounts' own _id, refs match the fields where other
  // collections name an account.
  kit::StoreJob job = [ids = kit::IdList(in.ids), refs = kit::RefList(in.ids)](tv::mongo::Copy& db) -> kit::Answer {
    Filter policies, maps, links, accounts;
    // The type condition keeps policies whose sourceId belongs to another kind of source.
    policies.Eq("type", "account").In("sourceId", refs);
    maps.In("accountId", refs);
    links.In("accountId", refs);
    accounts.InIds(ids);
    // The accounts go last: if an earlier step fails they still exist, and the same request can be
    // repeated.
    const std::pair<const char*, const Filter*> steps[] = {
        {tm::PolicyTableName, &policies},
        {tm::IpMapTableName, &maps},
        {tm::AccountGroupTableName, &links},
        {tm::AccountTableName, &accounts},
    };
    for (const auto& [coll, f] : steps)
      if (auto r = kit::DeleteMany(db, coll, *f); !r) return kit::StoreFail(r.error());
    return kit::Ok();
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> FrozenAccount(tv::http::Context& c) { co_await SetStatus(c, tm::kAccountFrozen); }

// Makes the accounts active whatever their status was, since SetStatus does not read it first.
asio::awaitable<void> UnFrozenAccount(tv::http::Context& c) { co_await SetStatus(c, tm::kAccountActive); }

asio::awaitable<void> ChangeAccountPassword(tv::http::Context& c) {
  PasswordInput in;
  if (!kit::Bind(in, c)) co_return;
  if (auto refusal = system::PasswordRefusal(in.password, in.confirmpassword)) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  kit::StoreJob job = [name = in.name, password = in.password](tv::mongo::Copy& db) -> kit::Answer {
    // Hashing comes first, so a failure returns its own answer and leaves the stored password as
    // it was. The set holds that one field, and the account is found by name, not by id.
    auto hash = kit::PasswordRecord(password);
    if (!hash) return hash.error();
    kit::Set s;
    s.Text("password", *hash);
    return kit::Done(kit::UpdateOne(db, tm::AccountTableName, Filter().Eq("name", name), s));
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::identity
