/*
 * Turns the caller's role ids into a menu tree and two button lists. The roles' links give one
 * list of authorised menu ids, which filters the top menus, each read of sub-menus and the
 * caller's own buttons; the full button list is read without it. All reads run in one store job,
 * and the first that fails replaces the whole answer.
 */
#include "tarnvale-admin-api/controller/system/permission.h"

#include <set>

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/menu_tree.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/menu.h"
#include "tarnvale-admin-api/model/system/role.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;
using kit::ObjectId;

const std::vector<kit::Sort> kBySortNo = {{"sortNo", 1}};

// Buttons fills this by position, so the field order must stay in step with it: swapping the two
// integers would still compile.
struct ButtonAuth {
  std::string Action;  // the button's perms
  int64_t Type = 0;
  int64_t Status = 0;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("action", r.Action);
    v.Int("type", r.Type);
    v.Int("status", r.Status);
  }
};

// A node's authorised sub-menus, and theirs in turn.
std::expected<void, kit::StoreError> FillChildren(tv::mongo::Copy& db, ms::MenuTree& node,
                                                  const std::vector<ObjectId>& authorised,
                                                  std::set<std::string>& seen) {
  // The list is captured by reference, which holds because the filter is used only until
  // FillMenuTree returns. The ids are checked at every level, so a sub-menu that is not authorised
  // also hides the authorised ones below it.
  auto children = [&authorised](const std::string& parent) {
    Filter f;
    f.Eq("parentId", parent).Eq("menuType", ms::kMenuSub).InIds(authorised);
    return f;
  };
  return FillMenuTree(db, node, children, seen);
}

std::expected<nlohmann::ordered_json, kit::StoreError> Buttons(tv::mongo::Copy& db, Filter f) {
  f.Eq("menuType", ms::kMenuButton);
  auto menus = kit::FindAll<ms::Menu>(db, ms::MenuTableName, f, kBySortNo);
  if (!menus) return std::unexpected(menus.error());
  // Made an array at once, so that no buttons gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ms::Menu& m : *menus) out.push_back(tv::record::ToJson(ButtonAuth{m.Perms, m.PermsType, m.PermsStatus}));
  return out;
}

kit::Answer View(tv::mongo::Copy& db, const std::string& role_ids) {
  auto links = kit::FindAll<ms::RoleMenu>(db, ms::RoleMenuTableName, Filter().In("roleId", kit::RefList(role_ids)));
  if (!links) return kit::StoreFail(links.error());
  std::vector<ObjectId> authorised;
  // A link whose menu id does not parse is skipped and does not fail the view.
  for (const auto& l : *links)
    if (auto id = kit::ToId(l.MenuId)) authorised.push_back(*id);

  auto tops = kit::FindAll<ms::Menu>(db, ms::MenuTableName, Filter().Eq("menuType", ms::kMenuTop).InIds(authorised),
                                     kBySortNo);
  if (!tops) return kit::StoreFail(tops.error());
  nlohmann::ordered_json menu = nlohmann::ordered_json::array();
  // Shared by all the top menus, so a record reachable from two of them appears only once.
  std::set<std::string> seen;
  for (ms::Menu& m : *tops) {
    ms::MenuTree node{std::move(m), {}};
    if (auto r = FillChildren(db, node, authorised, seen); !r) return kit::StoreFail(r.error());
    menu.push_back(tv::record::ToJson(node));
  }
  Filter mine;
  // Only this list asks for status 1: a linked button with another status is missing from myAuth
  // but still appears in allAuth.
  mine.Eq("permsStatus", 1).InIds(authorised);
  auto my_auth = Buttons(db, std::move(mine));
  if (!my_auth) return kit::StoreFail(my_auth.error());
  auto all_auth = Buttons(db, Filter());
  if (!all_auth) return kit::StoreFail(all_auth.error());

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["menu"] = std::move(menu);
  out["allAuth"] = std::move(*all_auth);
  out["myAuth"] = std::move(*my_auth);
  return kit::Ok(std::move(out));
}

}  // namespace

asio::awaitable<void> GetUserPermissionByToken(tv::http::Context& c) {
  kit::StoreJob job = [roles = middleware::RoleIds(c)](tv::mongo::Copy& db) { return View(db, roles); };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::system
