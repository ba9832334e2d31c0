/*
 * Manages console roles and the links that say which menus a role may use. Handlers with input
 * check it first, then move what they need into a store job, which does the reads and writes and
 * yields the answer. A link names its role by the id as text, so reading, saving and deleting
 * links must all filter on that same text.
 */
#include "tarnvale-admin-api/controller/system/role.h"

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/role.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;
using kit::ObjectId;

struct ListInput {
  static constexpr const char* kTypeName = "GetRoleInput";
  std::string roleName;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleName", r.roleName);
    kit::PageParams(v, r.page);
  }
};

struct AddInput {
  static constexpr const char* kTypeName = "AddRoleInput";
  std::string roleCode, roleName, desc;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleCode", r.roleCode, {.binding = "required"});
    v.Text("roleName", r.roleName, {.binding = "required"});
    v.Text("desc", r.desc);
  }
};

// Only the id is required. An empty name or description counts as not given, so this call cannot
// clear either of them.
struct EditInput {
  static constexpr const char* kTypeName = "EditRoleInput";
  std::string id, roleName, desc, roleCode;  // the code is only checked: it cannot change
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("roleName", r.roleName);
    v.Text("desc", r.desc);
    v.Text("roleCode", r.roleCode);
  }
};

// The sign-in finds the super-administrator by its code, so no two roles
// share one; `except` is the role being edited.
std::optional<kit::Answer> CodeTaken(tv::mongo::Copy& db, const std::string& code,
                                     const std::optional<ObjectId>& except = std::nullopt) {
  Filter f;
  f.Eq("roleCode", code);
  // Without this, an edit that sends back the role's own code would count that role and be
  // refused.
  if (except) f.NotId(*except);
  auto n = kit::Count(db, ms::RoleTableName, f);
  // A failed count is returned as an answer too, so a caller that stops on any value never writes
  // when the check could not be made.
  if (!n) return kit::StoreFail(n.error());
  if (*n > 0) return kit::ParamFail("角色编码已存在");
  return std::nullopt;
}

struct RoleIdInput {
  static constexpr const char* kTypeName = "QueryRolePermissionInput";
  std::string roleId;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleId", r.roleId, {.binding = "required"});
  }
};

struct SaveInput {
  static constexpr const char* kTypeName = "SaveRolePermissionInput";
  std::string roleId, permissionIds;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("roleId", r.roleId, {.binding = "required"});
    v.Text("permissionIds", r.permissionIds);
  }
};

}  // namespace

asio::awaitable<void> GetAllRole(tv::http::Context& c) {
  kit::StoreJob job = [](tv::mongo::Copy& db) {
    return kit::WholeList(db, ms::RoleTableName, Filter(), {}, kit::RowsOf<ms::Role>());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> GetRole(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  f.Pattern("roleName", in.roleName);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, ms::RoleTableName, f, page, {}, kit::RowsOf<ms::Role>());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> AddRole(tv::http::Context& c) {
  AddInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.roleName)) co_return;
  // The braces below end the writer's life before the document is moved into the job, so no writer
  // is left on a moved document.
  tv::mongo::Doc doc;
  {
    // No "inner": a role made here is never built-in.
    tv::record::BsonWriter w(doc.get());
    // One clock reading serves both dates, so a new role has equal creation and update times.
    const kit::Time now = kit::Now();
    w.Text("roleCode", in.roleCode);
    w.Text("roleName", in.roleName);
    w.Text("desc", in.desc);
    w.Text("createBy", "");
    w.Text("updateBy", "");
    w.Id(ObjectId::Generate());
    w.Date("updateTime", now);
    w.Date("createTime", now);
  }
  kit::StoreJob job = [doc = std::move(doc), code = in.roleCode](tv::mongo::Copy& db) -> kit::Answer {
    // The check comes before the insert in the same job, so a taken code adds nothing.
    if (auto taken = CodeTaken(db, code)) return *taken;
    if (auto r = kit::InsertDoc(db, ms::RoleTableName, doc.get()); !r) return kit::StoreFail(r.error());
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> EditRole(tv::http::Context& c) {
  EditInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.roleName)) co_return;
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // The two kinds of call differ on empty text: TextIfGiven keeps the stored value, while Text
  // writes the empty string.
  s.TextIfGiven("roleName", in.roleName).TextIfGiven("desc", in.desc).Text("createBy", "").Text("updateBy", "");
  kit::StoreJob job = [id = *id, s = std::move(s), code = in.roleCode](tv::mongo::Copy& db) -> kit::Answer {
    // An omitted code skips the check. A code held by another role refuses the whole edit,
    // including changes to the name and description.
    if (!code.empty())
      if (auto taken = CodeTaken(db, code, id)) return *taken;
    if (auto r = kit::UpdateById(db, ms::RoleTableName, id, s); !r) return kit::StoreFail(r.error());
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteRole(tv::http::Context& c) {
  // Menu links hold the role id as it was sent when they were saved.
  const kit::JobForSent make = [](const ObjectId& id, const std::string& sent) -> kit::StoreJob {
    return [id, sent](tv::mongo::Copy& db) -> kit::Answer {
      // The role is read first because the built-in mark is in its record; if this read fails or
      // the mark is set, nothing has been deleted yet.
      auto role = kit::FindOne<ms::Role>(db, ms::RoleTableName, Filter().Id(id));
      if (!role) return kit::StoreFail(role.error());
      if (role->Inner) return kit::ParamFail("内置角色不可以删除");
      // Links go before the role. If this step fails the role is still there and the delete can be
      // repeated, while the opposite order could leave links behind whose role is gone.
      if (auto r = kit::DeleteMany(db, ms::RoleMenuTableName, Filter().Eq("roleId", sent)); !r)
        return kit::StoreFail(r.error());
      if (auto r = kit::DeleteById(db, ms::RoleTableName, id); !r) return kit::StoreFail(r.error());
      return kit::Ok();
    };
  };
  co_await kit::RunForId(c, make);
}

asio::awaitable<void> QueryRolePermission(tv::http::Context& c) {
  RoleIdInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [role = in.roleId](tv::mongo::Copy& db) -> kit::Answer {
    // The role itself is not looked up, so an id without links, known or not, gives an empty
    // array.
    auto links = kit::FindAll<ms::RoleMenu>(db, ms::RoleMenuTableName, Filter().Eq("roleId", role));
    if (!links) return kit::StoreFail(links.error());
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& l : *links) ids.push_back(l.MenuId);
    return kit::Ok(std::move(ids));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> SaveRolePermission(tv::http::Context& c) {
  SaveInput in;
  if (!kit::Bind(in, c)) co_return;
  std::vector<tv::mongo::Doc> links;
  for (const std::string& menu : kit::RefList(in.permissionIds)) {
    ms::RoleMenu l;
    // Each save makes new link ids, even for a menu that was linked before, so a link's id does
    // not outlast a save.
    l.Id = ObjectId::Generate();
    l.MenuId = menu;
    l.RoleId = in.roleId;
    tv::mongo::Doc d;
    tv::record::ToBson(l, d.get());
    links.push_back(std::move(d));
  }
  kit::StoreJob job = [role = in.roleId, links = std::move(links)](tv::mongo::Copy& db) -> kit::Answer {
    // Delete and insert together replace the whole set: with menus A and B linked, saving B and C
    // leaves B and C. The delete must come first, since it matches on the role id alone and would
    // take the new links as well.
    if (auto r = kit::DeleteMany(db, ms::RoleMenuTableName, Filter().Eq("roleId", role)); !r)
      return kit::StoreFail(r.error());
    // With nothing to link the insert is skipped, and the role is left without menus.
    if (!links.empty())
      if (auto r = tv::mongo::InsertMany(db, ms::RoleMenuTableName, links); !r) return kit::StoreFail(r.error());
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::system
