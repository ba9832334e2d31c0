/*
 * Keeps account groups and the links that put accounts into them. The handlers bind and check
 * their input first, then hand one store job to RunAndReply or RunForId, so refused input never
 * reaches the store's writes. Links and policies refer to groups and accounts by the hex text of
 * an id, while the group and account documents are found by the object id itself, and the code
 * converts between the two. Each job owns copies of the input it needs.
 */
#include "tarnvale-admin-api/controller/identity/group.h"

#include <fmt/format.h>

#include "lib/model/account.h"
#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/identity/links.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/identity/group.h"

namespace tadmin::controller::identity {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using kit::Filter;
using model::identity::Group;

struct CreateInput {
  static constexpr const char* kTypeName = "CreateGroupInput";
  std::string name, desc;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name, {.binding = "required"});
    v.Text("desc", r.desc);
  }
};

struct UpdateInput {
  static constexpr const char* kTypeName = "UpdateGroupInput";
  std::string id, name, desc;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("name", r.name);
    v.Text("desc", r.desc);
  }
};

struct GroupAccountInput {
  static constexpr const char* kTypeName = "GetGroupAccountInput";
  std::string groupId;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("groupId", r.groupId, {.binding = "required"});
    kit::PageParams(v, r.page);
  }
};

// Only accountId has an effect; the answer is a single group id, so there is nothing to page.
struct AccountGroupInput {
  static constexpr const char* kTypeName = "GetAccountGroupInput";
  std::string accountId;
  kit::Page page;  // accepted, not used
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("accountId", r.accountId, {.binding = "required"});
    kit::PageParams(v, r.page);
  }
};

// The account ids arrive as raw JSON and are usable only after Decode has filled accountIds from
// them.
struct LinkInput {
  static constexpr const char* kTypeName = "LinkGroupAccountInput";
  std::string groupId;
  nlohmann::json accountIdsRaw;  // required means sent: an empty array passes
  std::vector<std::string> accountIds;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("groupId", r.groupId, {.binding = "required"});
    v.Json("accountIds", r.accountIdsRaw, {.binding = "required"});
  }
  std::optional<std::string> Decode() {
    // The last else belongs to this if, as the inner if already has its own. For ["a", 5] the loop
    // stores "a", then returns the error at 5, so accountIds may be partly filled after a failure
    // and must not be used then. An empty array succeeds with no ids.
    if (accountIdsRaw.is_array())
      for (const auto& e : accountIdsRaw)
        if (e.is_string()) accountIds.push_back(e.get<std::string>());
        else return "json: member \"accountIds\" is not an array of strings";
    else return "json: member \"accountIds\" is not an array of strings";
    return std::nullopt;
  }
};

// Here the ids come as one comma-separated text, not as an array; UnLinkGroupAccount splits it.
struct UnlinkInput {
  static constexpr const char* kTypeName = "UnLinkGroupAccountInput";
  std::string groupId, accountIds;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("groupId", r.groupId, {.binding = "required"});
    v.Text("accountIds", r.accountIds, {.binding = "required"});
  }
};

}  // namespace

asio::awaitable<void> GetGroup(tv::http::Context& c) {
  kit::NameDescInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [f = in.ToFilter(), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tm::GroupTableName, f, page, {}, kit::RowsOf<Group>());
  };
  co_await kit::RunAndReply(c, job);
}

// The early returns send nothing themselves: the handler relies on Bind and NameAccepted to have
// answered when they refuse.
asio::awaitable<void> CreateGroup(tv::http::Context& c) {
  CreateInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  Group g;
  g.Name = in.name;
  g.Desc = in.desc;
  // One clock reading for both fields, so a new group has equal times.
  g.CreateTime = g.UpdateTime = kit::Now();
  kit::StoreJob job = [g = std::move(g)](tv::mongo::Copy& db) {
    return kit::Done(kit::Insert(db, tm::GroupTableName, g));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdateGroup(tv::http::Context& c) {
  UpdateInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // The two fields treat empty differently: an empty name keeps the stored one, an empty desc is
  // written and clears it.
  s.TextIfGiven("name", in.name).Text("desc", in.desc);
  kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) {
    return kit::Done(kit::UpdateById(db, tm::GroupTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

// Removes what points at the group before the group itself. If a step fails, the later ones do not
// run and the group document is still there, so the same request can be sent again to finish the
// work.
asio::awaitable<void> DeleteGroup(tv::http::Context& c) {
  const kit::JobFor make = [](const kit::ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) -> kit::Answer {
      // Policies and links hold the group's id as hex text in sourceId and groupId; only the last
      // delete uses the object id.
      const std::string group = id.Hex();
      if (auto r = kit::DeleteMany(db, tm::PolicyTableName, Filter().Eq("type", "group").Eq("sourceId", group)); !r)
        return kit::StoreFail(r.error());
      if (auto r = kit::DeleteMany(db, tm::AccountGroupTableName, Filter().Eq("groupId", group)); !r)
        return kit::StoreFail(r.error());
      return kit::Done(kit::DeleteById(db, tm::GroupTableName, id));
    };
  };
  co_await kit::RunForId(c, make);
}

// Works in two reads: the links of the group give the account ids, then the accounts with those
// ids are listed. The page applies to the second read only; the links are all loaded. groupId is
// compared as sent, without being parsed as an id.
asio::awaitable<void> GetGroupAccount(tv::http::Context& c) {
  GroupAccountInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [group = in.groupId, page = in.page](tv::mongo::Copy& db) -> kit::Answer {
    auto links = kit::FindAll<tm::AccountGroup>(db, tm::AccountGroupTableName, Filter().Eq("groupId", group));
    if (!links) return kit::StoreFail(links.error());
    // Links whose accountId is not a valid object id are passed over, so one bad link does not
    // spoil the list.
    std::vector<kit::ObjectId> ids;
    for (const auto& l : *links)
      if (auto id = kit::ToId(l.AccountId)) ids.push_back(*id);
    // The password is hidden in the query options because the rows are made from the full account
    // record.
    return kit::PagedList(db, tm::AccountTableName, Filter().InIds(ids), page, {.hide = {"password"}},
                          kit::RowsOf<tm::Account>());
  };
  co_await kit::RunAndReply(c, job);
}

// Answers with the groupId of the first link found for the account. A missing link is not told
// apart from other read errors here: both go through StoreFail.
asio::awaitable<void> GetAccountGroup(tv::http::Context& c) {
  AccountGroupInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [account = in.accountId](tv::mongo::Copy& db) -> kit::Answer {
    auto link = kit::FindOne<tm::AccountGroup>(db, tm::AccountGroupTableName, Filter().Eq("accountId", account));
    if (!link) return kit::StoreFail(link.error());
    return kit::Ok(link->GroupId);
  };
  co_await kit::RunAndReply(c, job);
}

// All ids are checked before the job is made, so one bad id among many links nobody and the reply
// names it. An empty list passes and links nothing.
asio::awaitable<void> LinkGroupAccount(tv::http::Context& c) {
  LinkInput in;
  if (!kit::Bind(in, c)) co_return;
  auto group = kit::ToId(in.groupId);
  if (!group) {
    kit::Reply(c, kit::ParamFail(fmt::format("分组 {} 不合法", in.groupId)));
    co_return;
  }
  std::vector<std::string> accounts;
  for (const std::string& a : in.accountIds) {
    auto id = kit::ToId(a);
    if (!id) {
      kit::Reply(c, kit::ParamFail(fmt::format("用户 {} 不合法", a)));
      co_return;
    }
    // Stored as the text that Hex gives, not as sent, so that links compare equal however the
    // caller wrote the id.
    accounts.push_back(id->Hex());
  }
  // Links one account at a time and stops at the first failure; the loop does not undo the
  // accounts before it.
  kit::StoreJob job = [group = group->Hex(), accounts = std::move(accounts)](tv::mongo::Copy& db) -> kit::Answer {
    for (const std::string& a : accounts)
      if (auto r = LinkAccount(db, a, group); !r) return kit::StoreFail(r.error());
    return kit::Ok();
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UnLinkGroupAccount(tv::http::Context& c) {
  UnlinkInput in;
  if (!kit::Bind(in, c)) co_return;
  auto group = kit::ToId(in.groupId);
  if (!group) {
    kit::Reply(c, kit::ParamFail(fmt::format("{} 不合法", in.groupId)));
    co_return;
  }
  std::vector<std::string> accounts;
  std::string_view rest = in.accountIds;
  // For "x,y" the first pass takes "x" and leaves "y"; the second finds no comma, so substr takes
  // the whole rest and the loop ends after that entry. A trailing comma leaves an empty last
  // entry, which is not an id and refuses the whole request.
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    auto id = kit::ToId(entry);
    if (!id) {
      kit::Reply(c, kit::ParamFail(fmt::format("{} 不合法", entry)));
      co_return;
    }
    accounts.push_back(id->Hex());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One delete matches this group together with the listed accounts, so their links to other
  // groups stay. The number removed is not looked at: accounts that were not linked still give a
  // success.
  kit::StoreJob job = [group = group->Hex(), accounts = std::move(accounts)](tv::mongo::Copy& db) {
    Filter f;
    f.Eq("groupId", group).In("accountId", accounts);
    auto r = kit::DeleteMany(db, tm::AccountGroupTableName, f);
    return r ? kit::Ok() : kit::StoreFail(r.error());
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::identity
