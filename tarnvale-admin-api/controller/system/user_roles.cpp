/*
 * Each handler binds the request into an input struct, returns at once when kit::Bind refuses it,
 * and otherwise packs what it needs by value into a StoreJob that kit::RunAndReply runs and
 * answers from. The links tie two ids held as text, so listing a role's users takes two reads: the
 * links first, then the users they name. RoleIdsOfUser stands apart from the handlers: it works on
 * a connection the caller already has and returns the store's error instead of answering a
 * request.
 */
#include "tarnvale-admin-api/controller/system/user_roles.h"

#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/user.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;

struct ListInput {
  static constexpr const char* kTypeName = "GetUserByRoleInput";
  std::string roleId, username;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleId", r.roleId, {.binding = "required"});
    v.Text("username", r.username);
    kit::PageParams(v, r.page);
  }
};

struct AddInput {
  static constexpr const char* kTypeName = "AddUserRoleInput";
  std::string roleId;
  std::vector<std::string> userIdList;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleId", r.roleId, {.binding = "required"});
    v.TextList("userIdList", r.userIdList);
  }
};

struct DeleteInput {
  static constexpr const char* kTypeName = "DeleteUserRoleInput";
  std::string roleId, userId;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleId", r.roleId, {.binding = "required"});
    v.Text("userId", r.userId, {.binding = "required"});
  }
};

struct BatchDeleteInput {
  static constexpr const char* kTypeName = "BatchDeleteUserRoleInput";
  std::string roleId, userIds;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleId", r.roleId, {.binding = "required"});
    v.Text("userIds", r.userIds, {.binding = "required"});
  }
};

}  // namespace

std::expected<std::vector<std::string>, kit::StoreError> RoleIdsOfUser(tv::mongo::Copy& db,
                                                                       const std::string& user_id) {
  auto links = kit::FindAll<ms::UserRole>(db, ms::UserRoleTableName, kit::Filter().Eq("userId", user_id));
  if (!links) return std::unexpected(links.error());
  std::vector<std::string> out;
  for (const auto& l : *links) out.push_back(l.RoleId);
  return out;
}

asio::awaitable<void> GetUserByRole(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [in = std::move(in)](tv::mongo::Copy& db) -> kit::Answer {
    auto links = kit::FindAll<ms::UserRole>(db, ms::UserRoleTableName, Filter().Eq("roleId", in.roleId));
    if (!links) return kit::StoreFail(links.error());
    // Links hold the user id as text while the user query takes object ids. A link whose text does
    // not parse is passed over, so one bad link does not fail the whole list.
    std::vector<kit::ObjectId> users;
    for (const auto& l : *links)
      if (auto id = kit::ToId(l.UserId)) users.push_back(*id);
    Filter f;
    // Both conditions apply to the user table, so a link whose user is gone adds no row and the
    // paging counts users, not links.
    f.InIds(users).Pattern("username", in.username);
    return kit::PagedList(db, ms::UserTableName, f, in.page, {.hide = {"password"}}, kit::RowsOf<ms::User>());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> AddUserRole(tv::http::Context& c) {
  AddInput in;
  if (!kit::Bind(in, c)) co_return;
  std::vector<std::string> users;
  // Parsing and writing back as hex gives each stored id one spelling. Entries that are no object
  // id are dropped without an error; when none is left the job writes nothing and still answers
  // "ok".
  for (const std::string& u : in.userIdList)
    if (auto id = kit::ToId(u)) users.push_back(id->Hex());
  kit::StoreJob job = [role = in.roleId, users = std::move(users)](tv::mongo::Copy& db) -> kit::Answer {
    for (const std::string& user : users) {
      // The link replaces an equal one, so asking twice makes one link.
      tv::mongo::Doc filter = Filter().Eq("userId", user).Eq("roleId", role).Build();
      tv::mongo::Doc link = Filter().Eq("userId", user).Eq("roleId", role).Build();
      // The links are written one by one. A failure stops the loop and leaves the earlier links in
      // place; sending the same request again is harmless, since those are just replaced.
      if (auto r = tv::mongo::ReplaceOne(db, ms::UserRoleTableName, filter.get(), link.get(), true); !r)
        return kit::StoreFail(r.error());
    }
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteUserRole(tv::http::Context& c) {
  DeleteInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [in = std::move(in)](tv::mongo::Copy& db) -> kit::Answer {
    auto n = kit::DeleteMany(db, ms::UserRoleTableName, Filter().Eq("roleId", in.roleId).Eq("userId", in.userId));
    if (!n) return kit::StoreFail(n.error());
    // Removing a single link that is not there is reported, unlike the batch removal below, which
    // answers "ok" whatever the count.
    if (*n == 0) return kit::StoreFail(kit::StoreError::NotFound());
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> BatchDeleteUserRole(tv::http::Context& c) {
  BatchDeleteInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [role = in.roleId, users = kit::RefList(in.userIds)](tv::mongo::Copy& db) -> kit::Answer {
    // One delete covers the whole list, restricted to this role, so the users' links to other
    // roles stay.
    auto n = kit::DeleteMany(db, ms::UserRoleTableName, Filter().Eq("roleId", role).In("userId", users));
    return n ? kit::Ok("ok") : kit::StoreFail(n.error());
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::system
