/*
 * Keeps the console's menu tree: a paged list with nested children, two picker trees, and add,
 * edit and delete. The reads start from the visible top menus and fill the levels below through
 * FillChildren, passing one seen set along for the whole request. Add and edit bind the same
 * fields, derive the name and component name from them, and then write. Both deletes meet in
 * DeleteMenus, which reads and checks before it removes anything, then takes role links and data
 * rules first and the menus last.
 */
#include "tarnvale-admin-api/controller/system/menu.h"

#include <set>

#include <fmt/format.h>

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/menu_tree.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/menu.h"
#include "tarnvale-admin-api/utils/route_name.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;
using kit::ObjectId;
using Json = nlohmann::ordered_json;

struct MetaInput {
  bool keepAlive = false, internalOrExternal = false;
  std::string componentName, title, icon;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Bool("keepAlive", r.keepAlive);
    v.Bool("internalOrExternal", r.internalOrExternal);
    v.Text("componentName", r.componentName);
    v.Text("title", r.title);
    v.Text("icon", r.icon);
  }
  // The values are matched by position, so their order has to follow the fields of MenuMeta.
  ms::MenuMeta Record() const { return {keepAlive, internalOrExternal, componentName, title, icon}; }
};

// What add and edit both take; the name is derived, never posted.
struct MenuFields {
  std::string path, component, redirect, parentId, perms;
  bool route = false, online = false, alwaysShow = false;
  int64_t pageSize = 0, menuType = 0, permsType = 0, permsStatus = 0;
  double sortNo = 0;
  MetaInput meta;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("path", r.path);
    v.Text("component", r.component);
    v.Bool("route", r.route);
    v.Bool("online", r.online);
    v.Bool("alwaysShow", r.alwaysShow);
    v.Text("redirect", r.redirect);
    v.Text("parentId", r.parentId);
    v.Int("pageSize", r.pageSize);
    v.Doc("meta", r.meta);
    v.Double("sortNo", r.sortNo);
    v.Int("menuType", r.menuType);
    v.Text("perms", r.perms);
    v.Int("permsType", r.permsType);
    v.Int("permsStatus", r.permsStatus);
  }
};

struct AddInput {
  static constexpr const char* kTypeName = "AddMenuInput";
  MenuFields f;
  bool Hidden = false;  // matched as "hidden"; "inner" is never read: only the seeds are built in
  template <class V, class R>
  static void Params(V& v, R& r) {
    // Binds the shared fields at the same level as the struct's own, so the posted body is flat
    // and has no "f" object.
    MenuFields::Params(v, r.f);
    v.Bool("Hidden", r.Hidden);
  }
};

struct EditInput {
  static constexpr const char* kTypeName = "EditMenuInput";
  std::string id;
  MenuFields f;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    MenuFields::Params(v, r.f);
  }
};

struct ListInput {
  static constexpr const char* kTypeName = "GetMenuInput";
  std::string name;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    kit::PageParams(v, r.page);
  }
};

// 1 is ascending: the lowest sortNo comes first. Both the list and the pickers order their top
// menus by it.
const std::vector<kit::Sort> kBySortNo = {{"sortNo", 1}};

// A node's visible children (only sub-menus when asked), to any depth.
std::expected<void, kit::StoreError> FillChildren(tv::mongo::Copy& db, ms::MenuTree& node, bool only_sub_menus,
                                                  std::set<std::string>& seen) {
  // Gives the filter for the children of one parent. Hidden records never match, so a branch below
  // a hidden menu is not reached either; with only_sub_menus, buttons fail the type test.
  auto children = [only_sub_menus](const std::string& parent) {
    Filter f;
    f.Eq("parentId", parent).Eq("hidden", false);
    if (only_sub_menus) f.Eq("menuType", ms::kMenuSub);
    return f;
  };
  return FillMenuTree(db, node, children, seen);
}

// Picker nodes in their console key order; ids in pre-order.
Json ConvertMenuTree(const std::vector<ms::MenuTree>& trees, Json& ids) {
  Json nodes = Json::array();
  for (const auto& t : trees) {
    const ms::Menu& m = t.Entry;
    Json node = Json::object();
    node["key"] = m.Id.Hex();
    node["title"] = m.Meta.Title;
    node["scopedSlots"] = Json{{"title", "hasDatarule"}};
    node["ruleFlag"] = m.RuleFlag;
    node["icon"] = m.Meta.Icon;
    node["parentId"] = m.ParentId;
    node["Label"] = m.Meta.Title;
    node["value"] = m.Id.Hex();
    // Added before the recursion, so a parent comes ahead of its children: A with child B,
    // followed by C, gives A, B, C.
    ids.push_back(m.Id.Hex());
    // A leaf has no "children" key at all, not an empty array.
    if (!t.Children.empty()) node["children"] = ConvertMenuTree(t.Children, ids);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

asio::awaitable<void> QueryTreeList(tv::http::Context& c, bool only_sub_menus) {
  kit::StoreJob job = [only_sub_menus](tv::mongo::Copy& db) -> kit::Answer {
    auto tops = kit::FindAll<ms::Menu>(db, ms::MenuTableName,
                                       Filter().Eq("menuType", ms::kMenuTop).Eq("hidden", false), kBySortNo);
    if (!tops) return kit::StoreFail(tops.error());
    std::vector<ms::MenuTree> trees;
    // One set is passed for all the top menus, not a new one for each.
    std::set<std::string> seen;
    for (auto& m : *tops) {
      // Pushed first and then filled in place. The reference from back() stays valid because
      // nothing is added to trees while the children are read.
      trees.push_back({std::move(m), {}});
      if (auto r = FillChildren(db, trees.back(), only_sub_menus, seen); !r) return kit::StoreFail(r.error());
    }
    Json ids = Json::array();
    // Also fills ids, so it has to run before ids is moved into the answer.
    Json list = ConvertMenuTree(trees, ids);
    return kit::Ok(Json{{"treeList", std::move(list)}, {"ids", std::move(ids)}});
  };
  co_await kit::RunAndReply(c, job);
}

// Every record below the given ones, of any type, hidden or not.
std::expected<std::vector<std::string>, kit::StoreError> Descendants(tv::mongo::Copy& db,
                                                                    std::vector<std::string> frontier) {
  // The starting ids are marked at once, so they never appear in the result, even when a loop in
  // the data leads back to them.
  std::set<std::string> seen(frontier.begin(), frontier.end());
  std::vector<std::string> out;
  // One read per level: for A above B above C, the frontier goes from A to B to C to empty, and
  // out ends as B, C.
  while (!frontier.empty()) {
    auto below = kit::FindAll<ms::Menu>(db, ms::MenuTableName, Filter().In("parentId", frontier));
    if (!below) return std::unexpected(below.error());
    frontier.clear();
    // Only an id met for the first time goes into the next level; this is what ends the walk when
    // the stored parents form a loop.
    for (const auto& m : *below)
      if (seen.insert(m.Id.Hex()).second) {
        frontier.push_back(m.Id.Hex());
        out.push_back(m.Id.Hex());
      }
  }
  return out;
}

// The named menus and their direct children go; their role links and data
// rules go with those of every record further below, so that nothing stays
// linked to a page no tree can reach. A built-in record among those removed
// refuses the whole delete.
kit::Answer DeleteMenus(tv::mongo::Copy& db, const std::vector<ObjectId>& ids) {
  std::vector<std::string> refs;
  for (const auto& id : ids) refs.push_back(id.Hex());
  Filter named, children, removed;
  named.InIds(ids);
  children.In("parentId", refs);
  // Takes the two filters by address; both are locals that live as long as the combined one.
  removed.AnyOf({&named, &children});
  // Uses the same filter as the last delete below, so the built-in check looks at the records that
  // step is meant to remove.
  auto read = kit::FindAll<ms::Menu>(db, ms::MenuTableName, removed);
  if (!read) return kit::StoreFail(read.error());
  std::vector<std::string> gone;
  for (const auto& m : *read) {
    // Checked before the first write, so a refusal leaves menus, links and rules as they were.
    if (m.Inner) return kit::ParamFail("删除的菜单存在内置菜单，不可以删除");
    gone.push_back(m.Id.Hex());
  }
  // With A above B above C and only A named, A and B are removed while C keeps its record. The
  // list here becomes A, B, C, so C's links and rules go as well.
  auto below = Descendants(db, gone);
  if (!below) return kit::StoreFail(below.error());
  gone.insert(gone.end(), below->begin(), below->end());
  // Links and rules go before the menus. If a step fails, the menus are still there and the same
  // request can be sent again; with the menus gone first, a repeat would find no records and leave
  // the links behind.
  if (auto r = kit::DeleteMany(db, ms::RoleMenuTableName, Filter().In("menuId", gone)); !r)
    return kit::StoreFail(r.error());
  if (auto r = kit::DeleteMany(db, ms::DataPermsTableName, Filter().In("menuId", gone)); !r)
    return kit::StoreFail(r.error());
  if (auto r = kit::DeleteMany(db, ms::MenuTableName, removed); !r) return kit::StoreFail(r.error());
  return kit::Ok();
}

}  // namespace

// Gives the text after the last slash, once trailing slashes are cut: system/user/ gives user, ///
// gives /, text without a slash comes back whole, and an empty path gives a dot.
std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

asio::awaitable<void> GetMenu(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  f.Pattern("name", in.name).Eq("menuType", ms::kMenuTop).Eq("hidden", false);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) -> kit::Answer {
    // The row builder can return only JSON, so it keeps the first failure here, and that replaces
    // the page's answer afterwards.
    std::optional<kit::StoreError> failed;
    std::set<std::string> seen;
    auto rows = [&](tv::mongo::Copy& db, const kit::Docs& docs) {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (ms::Menu& m : kit::Records<ms::Menu>(docs)) {
        ms::MenuTree t{std::move(m), {}};
        if (auto r = FillChildren(db, t, false, seen); !r && !failed) failed = r.error();
        out.push_back(tv::record::ToJson(t));
      }
      return out;
    };
    // The rows have to be built inside this call: the builder holds locals of this job by
    // reference, and failed is read right after it returns.
    kit::Answer a = kit::PagedList(db, ms::MenuTableName, f, page, {.sort = kBySortNo, .stream_whole = false}, rows);
    return failed ? kit::StoreFail(*failed) : a;
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> AddMenu(tv::http::Context& c) {
  AddInput in;
  if (!kit::Bind(in, c)) co_return;
  MenuFields& f = in.f;
  std::string name;
  std::optional<std::string> refusal;
  // The first rule broken gives the answer. The parent rules come before the split by type, so a
  // button needs a parent too, while the path and component checks apply only to the other types.
  if (f.meta.title.empty()) refusal = "菜单名称必传";
  else if (f.menuType == ms::kMenuTop && !f.parentId.empty()) refusal = "一级菜单不存在子菜单";
  else if (f.menuType != ms::kMenuTop && f.parentId.empty()) refusal = "请选择父菜单";
  else if (f.menuType == ms::kMenuButton) {
    // A button opens no page, so its component is dropped and its permission text serves as its
    // name; other types take their name from the path.
    f.component.clear();
    name = f.perms;
  } else if (f.path.empty()) refusal = "请填写菜单路径";
  else if (f.component.empty()) refusal = "请填写前端组件";
  else {
    name = utils::UrlToRouteName(f.path);
    // Replaces whatever componentName was posted: system/user/index gives index.
    f.meta.componentName = LastElement(f.component);
  }
  if (refusal) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  tv::mongo::Doc doc;
  {
    // The writer works on the document's address, so it is confined to this block and gone before
    // the document moves into the job.
    tv::record::BsonWriter w(doc.get());
    // Read once, so that a new record has equal create and update times.
    const kit::Time now = kit::Now();
    w.Id(ObjectId::Generate());
    // Buttons without perms have no name at all (the unique index then
    // lets only one of them exist).
    if (!name.empty()) w.Text("name", name);
    w.Text("path", f.path);
    w.Text("component", f.component);
    w.Bool("route", f.route);
    w.Bool("online", f.online);
    w.Bool("alwaysShow", f.alwaysShow);
    w.Text("redirect", f.redirect);
    w.Text("parentId", f.parentId);
    w.Int("pageSize", f.pageSize);
    w.Doc("meta", f.meta.Record());
    w.Double("sortNo", f.sortNo);
    w.Int("menuType", f.menuType);
    w.Text("perms", f.perms);
    w.Int("permsType", f.permsType);
    w.Int("permsStatus", f.permsStatus);
    w.Bool("hidden", in.Hidden);
    w.Bool("inner", false);
    w.Date("updateTime", now);
    w.Date("createTime", now);
  }
  kit::StoreJob job = [doc = std::move(doc)](tv::mongo::Copy& db) -> kit::Answer {
    if (auto r = kit::InsertDoc(db, ms::MenuTableName, doc.get()); !r) return kit::StoreFail(r.error());
    return kit::Ok();
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> EditMenu(tv::http::Context& c) {
  EditInput in;
  if (!kit::Bind(in, c)) co_return;
  MenuFields& f = in.f;
  // Runs before the button branch clears the component, so a button sent with one still gets its
  // componentName from it. An empty component keeps the posted componentName.
  if (!f.component.empty()) f.meta.componentName = LastElement(f.component);
  if (f.menuType == ms::kMenuTop) {
    // A parent sent with a top menu is dropped without complaint here, whereas AddMenu refuses it.
    f.parentId.clear();
  } else if (f.parentId.empty()) {
    kit::Reply(c, kit::ParamFail("请选择父菜单"));
    co_return;
  }
  std::string name;
  if (f.menuType == ms::kMenuButton) {
    f.component.clear();
    name = f.perms;
  } else if (!f.path.empty()) {
    name = utils::UrlToRouteName(f.path);
  }
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // An empty name (a button without perms, or a page without a path) leaves the stored name alone.
  // The other fields are written as bound, so one left out of the request is stored as its
  // default. The hidden flag is not among them, and an edit does not change it.
  s.TextIfGiven("name", name).Text("path", f.path).Text("component", f.component).Bool("route", f.route);
  s.Bool("online", f.online).Bool("alwaysShow", f.alwaysShow).Text("redirect", f.redirect);
  s.Text("parentId", f.parentId).Doc("meta", f.meta.Record()).Int("pageSize", f.pageSize);
  s.Double("sortNo", f.sortNo).Int("menuType", f.menuType).Text("perms", f.perms);
  s.Int("permsType", f.permsType).Int("permsStatus", f.permsStatus);
  kit::StoreJob job = [id = *id, s = std::move(s),
                       done = fmt::format("menuId[{}] update success", in.id)](tv::mongo::Copy& db) -> kit::Answer {
    if (auto r = kit::UpdateById(db, ms::MenuTableName, id, s); !r) return kit::StoreFail(r.error());
    return kit::Ok(done);
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteMenu(tv::http::Context& c) {
  const kit::JobFor make = [](const ObjectId& id) -> kit::StoreJob {
    // A list of one, so that a single delete follows the same checks and order as a batch.
    return [ids = std::vector<ObjectId>{id}](tv::mongo::Copy& db) { return DeleteMenus(db, ids); };
  };
  co_await kit::RunForId(c, make);
}

asio::awaitable<void> BatchDeleteMenu(tv::http::Context& c) {
  kit::IdsInput in;
  if (!kit::Bind(in, c)) co_return;
  std::vector<ObjectId> ids = kit::IdList(in.ids);
  // With no ids there is nothing to remove; the answer is a success and no store job is run.
  if (ids.empty()) {
    kit::Reply(c, kit::Ok());
    co_return;
  }
  kit::StoreJob job = [ids = std::move(ids)](tv::mongo::Copy& db) { return DeleteMenus(db, ids); };
  co_await kit::RunAndReply(c, job);
}

// True limits the levels below the top menus to sub-menus; the role tree passes false and so shows
// buttons as well.
asio::awaitable<void> MenuQueryTreeList(tv::http::Context& c) { co_await QueryTreeList(c, true); }
asio::awaitable<void> RoleQueryTreeList(tv::http::Context& c) { co_await QueryTreeList(c, false); }

}  // namespace tadmin::controller::system
