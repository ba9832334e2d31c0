/*
 * Manages the data-permission rules of menus and the choice of rules made for each role. A rule is
 * a document with a field and a query text, tied to one menu; the menu's ruleFlag tells whether it
 * has rules, and the role-menu link lists the ids chosen for that role. Adding or deleting a rule
 * therefore touches more than one collection, in an order that the jobs below fix. Rule text is
 * checked before a job is built, so a bad rule never reaches the store.
 */
#include "tarnvale-admin-api/controller/system/data_perms.h"

#include <bson/bson.h>

#include <fmt/format.h>

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/data_perms.h"
#include "tarnvale-admin-api/model/system/role.h"
#include "tarnvale-admin-api/utils/data_perms.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;
using kit::ObjectId;
using Json = nlohmann::ordered_json;

constexpr const char* kNotAQuery = "字段值必须是mongo查询语句的json格式";
constexpr const char* kSaveMenusFirst = "请先保存角色菜单权限!";

// menuId is required, so a list covers the rules of one menu; name and value narrow it.
struct ListInput {
  static constexpr const char* kTypeName = "GetPermissionRuleInput";
  std::string menuId, name, value;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("menuId", r.menuId, {.binding = "required"});
    v.Text("name", r.name);
    v.Text("value", r.value);
    kit::PageParams(v, r.page);
  }
};

// value may be missing as far as binding goes, but it still has to pass the rule check in
// AddPermissionRule.
struct AddInput {
  static constexpr const char* kTypeName = "AddPermissionRuleInput";
  std::string menuId, name, field, value;
  int64_t status = 0;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("menuId", r.menuId, {.binding = "required"});
    v.Text("name", r.name, {.binding = "required"});
    v.Text("field", r.field, {.binding = "required"});
    v.Text("value", r.value);
    v.Int("status", r.status);
  }
};

// Has no menuId: an edit cannot move a rule to another menu, so the menu flags need no update.
struct EditInput {
  static constexpr const char* kTypeName = "EditPermissionRuleInput";
  std::string id, name, field, value;
  int64_t status = 0;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("name", r.name);
    v.Text("field", r.field);
    v.Text("value", r.value);
    v.Int("status", r.status);
  }
};

// Shared by reading and saving a role's choice; only AddRolePermissionRule uses dataPermsIds.
struct RoleMenuInput {
  static constexpr const char* kTypeName = "RolePermissionRuleInput";
  std::string menuId, roleId, dataPermsIds;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("menuId", r.menuId, {.binding = "required"});
    v.Text("roleId", r.roleId, {.binding = "required"});
    v.Text("dataPermsIds", r.dataPermsIds);
  }
};

// Sets the menu's rule flag; the menu's other fields, updateTime included, stay.
std::expected<void, kit::StoreError> SetRuleFlag(tv::mongo::Copy& db, const ObjectId& menu, int64_t flag) {
  kit::Set s;
  s.Int("ruleFlag", flag).KeepUpdateTime();
  // A menu id that matches no document makes this fail, and the callers pass that on as a store
  // failure.
  return kit::UpdateById(db, ms::MenuTableName, menu, s);
}

// The link's rule ids as stored: a list, or null when the field holds none.
Json StoredList(const bson_t* link, const char* key) {
  bson_iter_t it;
  // The type is checked first so that a missing or non-array field gives null, while a stored
  // empty array gives an empty list.
  if (!bson_iter_init_find(&it, link, key) || !BSON_ITER_HOLDS_ARRAY(&it)) return nullptr;
  std::vector<std::string> ids;
  tv::record::BsonReader(link).TextList(key, ids);
  return ids;
}

}  // namespace

asio::awaitable<void> GetPermissionRule(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  f.Eq("menuId", in.menuId).Pattern("name", in.name).Pattern("value", in.value);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, ms::DataPermsTableName, f, page, {}, kit::RowsOf<ms::DataPerms>());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> AddPermissionRule(tv::http::Context& c) {
  AddInput in;
  if (!kit::Bind(in, c)) co_return;
  // The same check the data-permission step makes before a rule reaches a query.
  if (!utils::CheckDataPermsRule(in.field, in.value)) {
    kit::Reply(c, kit::Fail(tv::resp::kCodeUnauthorized, kNotAQuery));
    co_return;
  }
  auto menu = kit::ToId(in.menuId);
  if (!menu) {
    kit::Reply(c, kit::InvalidId());
    co_return;
  }
  ms::DataPerms rule;
  rule.Id = ObjectId::Generate();
  // Stored in the form Hex() gives rather than as received, because later filters compare menuId
  // as text.
  rule.MenuId = menu->Hex();
  rule.Name = in.name;
  rule.Field = in.field;
  rule.Value = in.value;
  rule.Status = in.status;
  rule.CreateTime = rule.UpdateTime = kit::Now();
  kit::StoreJob job = [rule = std::move(rule), menu = *menu](tv::mongo::Copy& db) -> kit::Answer {
    // The rule goes in before the flag is raised, so a failed insert leaves the menu's flag as it
    // was.
    if (auto r = kit::Insert(db, ms::DataPermsTableName, rule); !r) return kit::StoreFail(r.error());
    // Written without reading the old value: the menu's second rule simply sets 1 again.
    if (auto r = SetRuleFlag(db, menu, 1); !r) return kit::StoreFail(r.error());
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> EditPermissionRule(tv::http::Context& c) {
  EditInput in;
  if (!kit::Bind(in, c)) co_return;
  // An empty field keeps the stored one, which was checked when it was saved.
  if (!utils::CheckDataPermsRule(in.field.empty() ? "field" : in.field, in.value)) {
    kit::Reply(c, kit::Fail(tv::resp::kCodeUnauthorized, kNotAQuery));
    co_return;
  }
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // name and field keep their stored values when empty, but value and status are written every
  // time, so leaving out status stores 0.
  s.TextIfGiven("name", in.name).TextIfGiven("field", in.field).Text("value", in.value).Int("status", in.status);
  kit::StoreJob job = [id = *id, s = std::move(s),
                       done = fmt::format("dataPermsId[{}] update success", in.id)](tv::mongo::Copy& db) -> kit::Answer {
    if (auto r = kit::UpdateById(db, ms::DataPermsTableName, id, s); !r) return kit::StoreFail(r.error());
    return kit::Ok(done);
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeletePermissionRule(tv::http::Context& c) {
  const kit::JobFor make = [](const ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) -> kit::Answer {
      // Read before anything is removed: its MenuId is needed to find the links and the menu. An
      // unknown id ends here with nothing changed.
      auto rule = kit::FindOne<ms::DataPerms>(db, ms::DataPermsTableName, Filter().Id(id));
      if (!rule) return kit::StoreFail(rule.error());
      // The roles' choices of the rule go first.
      tv::mongo::Doc links = Filter().Eq("menuId", rule->MenuId).Build();
      tv::mongo::Doc pull;
      // Builds {"$pull": {"dataPermsIds": "<hex id>"}}. The inner document must be closed before
      // pull is used.
      bson_t ids;
      bson_append_document_begin(pull.get(), "$pull", -1, &ids);
      const std::string hex = id.Hex();
      bson_append_utf8(&ids, "dataPermsIds", -1, hex.data(), static_cast<int>(hex.size()));
      bson_append_document_end(pull.get(), &ids);
      // Many roles may have chosen the rule, so every link of the menu is updated. If this fails,
      // the rule still exists and the delete can be repeated.
      if (auto r = tv::mongo::UpdateMany(db, ms::RoleMenuTableName, links.get(), pull.get()); !r)
        return kit::StoreFail(r.error());
      if (auto r = kit::DeleteById(db, ms::DataPermsTableName, id); !r) return kit::StoreFail(r.error());
      auto menu = kit::ToId(rule->MenuId);
      // Without a usable menu id there is no flag to clear, and the rule itself is already gone,
      // so this counts as success.
      if (!menu) return kit::Ok("ok");
      // Counted after the delete so the rule no longer counts itself: with two rules one is left
      // and the flag stays, with one rule none is left and the flag is cleared.
      auto left = kit::Count(db, ms::DataPermsTableName, Filter().Eq("menuId", rule->MenuId));
      if (!left) return kit::StoreFail(left.error());
      if (*left == 0)
        if (auto r = SetRuleFlag(db, *menu, 0); !r) return kit::StoreFail(r.error());
      return kit::Ok("ok");
    };
  };
  co_await kit::RunForId(c, make);
}

asio::awaitable<void> GetRolePermissionRule(tv::http::Context& c) {
  RoleMenuInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [in = std::move(in)](tv::mongo::Copy& db) -> kit::Answer {
    // All the menu's rules are returned, newest first, whether or not the role has chosen them.
    auto rules = kit::FindAll<ms::DataPerms>(db, ms::DataPermsTableName, Filter().Eq("menuId", in.menuId),
                                             {{"createTime", -1}});
    if (!rules) return kit::StoreFail(rules.error());
    Json all = Json::array();
    for (const auto& r : *rules) all.push_back(tv::record::ToJson(r));
    Json chosen = nullptr;
    auto link = kit::FindDoc(db, ms::RoleMenuTableName, Filter().Eq("roleId", in.roleId).Eq("menuId", in.menuId));
    // A role without a link to this menu is a normal case and leaves roleDataPerms null; any other
    // error fails the request.
    if (link) chosen = StoredList(link->get(), "dataPermsIds");
    else if (!link.error().not_found) return kit::StoreFail(link.error());
    return kit::Ok(Json{{"allDataPerms", std::move(all)}, {"roleDataPerms", std::move(chosen)}});
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> AddRolePermissionRule(tv::http::Context& c) {
  RoleMenuInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Set s;
  // Replaces the whole list, so an empty dataPermsIds clears the role's choice. Built before in is
  // moved into the job below.
  s.TextList("dataPermsIds", kit::RefList(in.dataPermsIds)).KeepUpdateTime();
  kit::StoreJob job = [in = std::move(in), s = std::move(s)](tv::mongo::Copy& db) -> kit::Answer {
    auto r = kit::UpdateOne(db, ms::RoleMenuTableName, Filter().Eq("roleId", in.roleId).Eq("menuId", in.menuId), s);
    // The choice is kept on the link, and this handler does not create one. Any failure of the
    // update is answered with the request to save the role's menus first.
    if (!r) return kit::Fail(tv::resp::kCodeNoAccess, kSaveMenusFirst);
    return kit::Ok("ok");
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::system
