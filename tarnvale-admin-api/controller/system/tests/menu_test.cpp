// Menus and buttons, their deletion with links and rules, and the picker
// trees, through the program's routes over tarnvale-docstore.
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/menu.h"
#include "tarnvale-admin-api/controller/system/menu_tree.h"
#include "tarnvale-admin-api/controller/system/tests/system_fixture.h"

#include <algorithm>
#include <set>

namespace tadmin::controller::system {
namespace {

using Json = nlohmann::json;

// Each test posts through the console routes and then reads the store itself, so both the answer
// and what was written are checked. The helpers all go through Add, which finds the new record by
// its title; a title therefore has to be unique among the menus stored at that moment. Add, Top,
// Sub and Button return the record's id as text, which the later calls pass back as parentId, id
// or menuId.
class MenuTest : public SystemTest {
 protected:
  // A menu added through the route; its id read back by its title.
  std::string Add(Json body) {
    // The route answers a success with a null result, so the new id cannot be taken from the
    // response.
    Envelope r = Call("POST", "/permission/add", body);
    EXPECT_EQ(r.code(), 200) << body.dump() << ": " << r.raw;
    // The lookup uses the title as posted, so a body without meta.title cannot go through this
    // helper.
    auto docs = Docs(ms::MenuTableName, {{"meta.title", body["meta"]["title"]}});
    // No match or several matches give an empty id. A test that reuses a title then fails at a
    // later call, not here.
    return docs.size() == 1 ? Id(docs.front()) : "";
  }
  // No parentId is sent, because the route refuses a top menu that has one. The icon is built from
  // the title, which is what the picker tree test expects: "First" gets "i-First".
  std::string Top(const std::string& title, double sort, const std::string& path) {
    return Add({{"menuType", 0}, {"path", path}, {"component", "layouts/RouteView"}, {"sortNo", sort},
                {"meta", {{"title", title}, {"icon", "i-" + title}}}});
  }
  // The component is "pages" followed by the path, so "/first/page" gives "pages/first/page".
  std::string Sub(const std::string& title, const std::string& parent, double sort, const std::string& path,
                  Json extra = Json::object()) {
    Json body = {{"menuType", 1}, {"parentId", parent}, {"path", path}, {"component", "pages" + path},
                 {"sortNo", sort}, {"meta", {{"title", title}}}};
    // The merge is shallow: a key in extra replaces the whole value. An extra holding its own
    // "meta" would drop the title that Add needs for its lookup.
    body.update(extra);
    return Add(body);
  }
  // The perms become the button's stored name, which falls under the unique index, so each button
  // in a test needs different perms.
  std::string Button(const std::string& title, const std::string& parent, double sort, const std::string& perms) {
    return Add({{"menuType", 2}, {"parentId", parent}, {"perms", perms}, {"sortNo", sort}, {"meta", {{"title", title}}}});
  }
  // An absent record gives a null Json, which is what the deletion tests look for with is_null.
  Json Menu(const std::string& id) {
    auto docs = Docs(ms::MenuTableName, {{"_id", {{"$oid", id}}}});
    return docs.empty() ? Json() : docs.front();
  }
  // Built-in records come only from the seeds; tests mark their own in the store.
  void MakeInner(const std::string& id) {
    // The record has to be created first and marked afterwards, since the add route does not take
    // a posted inner. The id must be well formed, because the result of ToId is dereferenced
    // directly.
    tv::mongo::Copy db;
    kit::Set s;
    s.Bool("inner", true).KeepUpdateTime();
    // A failed assertion here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(kit::UpdateById(db, ms::MenuTableName, *kit::ToId(id), s));
  }
  // Counts links across all roles, so a test that expects 1 must have linked the menu to one role
  // only.
  size_t Links(const std::string& menu) { return Docs(ms::RoleMenuTableName, {{"menuId", menu}}).size(); }
  size_t Rules(const std::string& menu) { return Docs(ms::DataPermsTableName, {{"menuId", menu}}).size(); }
};

// This is the rule that turns a component into a componentName. Trailing slashes are dropped
// before the last part is taken, so "a/b//" gives "b"; an empty input gives "." and one made of
// slashes alone gives "/".
TEST(LastElement, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"identity/AccountSource", "AccountSource"}, {"Analysis", "Analysis"}, {"a/b//", "b"}, {"", "."}, {"///", "/"},
      {"/x", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LastElement(in), out) << in;
}

TEST_F(MenuTest, AddChecksInOrder) {
  // Starting from an empty collection makes the count after the refusals exact: the one record
  // left is the top menu added next.
  Clear(ms::MenuTableName);
  const std::string top = Top("Top", 1, "/top");
  // Several bodies break more than one rule, and the message shows which check comes first. The
  // first one lacks a title and also gives a top menu a parent; the title is reported. An empty
  // message means that only the code is compared.
  struct Case {
    const char* what;
    Json body;
    std::string message;
  } cases[] = {
      {"no title before anything", {{"menuType", 0}, {"parentId", top}}, "参数错误: 菜单名称必传"},
      {"a top menu with a parent", {{"menuType", 0}, {"parentId", top}, {"meta", {{"title", "x"}}}},
       "参数错误: 一级菜单不存在子菜单"},
      {"a sub-menu without a parent", {{"menuType", 1}, {"meta", {{"title", "x"}}}}, "参数错误: 请选择父菜单"},
      {"a button without a parent", {{"menuType", 2}, {"perms", "p"}, {"meta", {{"title", "x"}}}},
       "参数错误: 请选择父菜单"},
      {"a sub-menu without a path", {{"menuType", 1}, {"parentId", top}, {"component", "c"}, {"meta", {{"title", "x"}}}},
       "参数错误: 请填写菜单路径"},
      {"a top menu without a component", {{"menuType", 0}, {"path", "/p"}, {"meta", {{"title", "x"}}}},
       "参数错误: 请填写前端组件"},
      {"sortNo as text", {{"sortNo", "1"}, {"meta", {{"title", "x"}}}}, ""},
      {"meta not an object", {{"meta", "x"}}, ""},
  };
  for (const auto& c : cases) {
    Envelope r = Call("POST", "/permission/add", c.body);
    // Wrong types, such as sortNo sent as text, end in the same code as a failed field check.
    EXPECT_EQ(r.code(), 10000) << c.what;
    if (!c.message.empty()) EXPECT_EQ(r.message(), c.message) << c.what;
  }
  EXPECT_EQ(Docs(ms::MenuTableName).size(), 1u) << "refusals write nothing";

  // A sub-menu: name from the path, componentName from the component; a
  // parent naming no record is accepted; hidden in any case; a posted inner
  // is not taken (only the seeds are built in).
  Envelope ok = Call("POST", "/permission/add",
                     {{"menuType", 1}, {"parentId", "65e2000000000000000000ff"}, {"path", "/acct/:id/view"},
                      {"component", "acct/View/"}, {"sortNo", 2.5}, {"HIDDEN", true}, {"inner", true},
                      {"route", true}, {"name", "posted"}, {"ruleFlag", 1},
                      {"meta", {{"title", "View"}, {"componentName", "ignored"}, {"keepAlive", true}}}});
  // The record is read with front() below, so the test must stop here if nothing was stored.
  ASSERT_EQ(ok.code(), 200) << ok.raw;
  EXPECT_TRUE(ok.result().is_null());
  Json sub = Docs(ms::MenuTableName, {{"meta.title", "View"}}).front();
  // The leading slash is dropped, each further slash becomes "-" and ":" becomes "@":
  // "/acct/:id/view" gives "acct-@id-view". The posted name "posted" has no effect.
  EXPECT_EQ(sub["name"], "acct-@id-view");
  // The last part of "acct/View/" wins over the posted "ignored".
  EXPECT_EQ(sub["meta"]["componentName"], "View");
  EXPECT_EQ(sub["meta"]["keepAlive"], true);
  EXPECT_EQ(sub["sortNo"], 2.5);
  // The key was posted as "HIDDEN", so it is matched without regard to case.
  EXPECT_EQ(sub["hidden"], true);
  EXPECT_EQ(sub["inner"], false);
  EXPECT_EQ(sub["route"], true);
  // A posted ruleFlag is dropped and the field is left out of the new record altogether, not
  // stored as 0.
  EXPECT_FALSE(sub.contains("ruleFlag"));

  // A button: no component, the perms as its name, path and componentName as posted.
  Button("Btn", top, 0, "acct:edit");
  ASSERT_EQ(Call("POST", "/permission/add",
                 {{"menuType", 2}, {"parentId", top}, {"perms", "acct:view"}, {"path", "/kept"}, {"component", "gone/X"},
                  {"meta", {{"title", "Btn2"}, {"componentName", "Kept"}}}})
                .code(),
            200);
  Json button = Docs(ms::MenuTableName, {{"meta.title", "Btn2"}}).front();
  EXPECT_EQ(button["name"], "acct:view");
  // A component posted for a button is stored as empty text, and componentName is not derived from
  // it either: "Kept" stays, not "X".
  EXPECT_EQ(button["component"], "");
  EXPECT_EQ(button["path"], "/kept");
  EXPECT_EQ(button["meta"]["componentName"], "Kept");

  // Without perms a button has no name; the unique index takes only one such.
  Button("NoPerms1", top, 0, "");
  // Empty perms leave the name field out instead of storing an empty one.
  EXPECT_FALSE(Docs(ms::MenuTableName, {{"meta.title", "NoPerms1"}}).front().contains("name"));
  Envelope second = Call("POST", "/permission/add",
                         {{"menuType", 2}, {"parentId", top}, {"meta", {{"title", "NoPerms2"}}}});
  // In this test 10000 stands on refused parameters and 20000 on the store's refusal. Nothing
  // checks for the missing perms beforehand, so the index is what stops the second button.
  EXPECT_EQ(second.code(), 20000);
  EXPECT_NE(second.message().find("duplicate key"), std::string::npos) << second.message();
  // Paths with and without the leading slash give one route name.
  Envelope same = Call("POST", "/permission/add",
                       {{"menuType", 0}, {"path", "top"}, {"component", "x"}, {"meta", {{"title", "Top2"}}}});
  // "top" and "/top" both give the name "top", which the first menu of this test already holds.
  EXPECT_EQ(same.code(), 20000) << same.raw;
}

TEST_F(MenuTest, EditOverwritesWhatIsListed) {
  const std::string top = Top("EditTop", 7, "/edittop");
  // The extras are all non-zero, so that a field the edit resets can be told from one that was
  // zero from the start.
  const std::string sub = Sub("Page", top, 3, "/edittop/page",
                              {{"route", true}, {"redirect", "/r"}, {"perms", "p"}, {"permsType", 1},
                               {"hidden", true}, {"pageSize", 20}});
  MakeInner(sub);
  // The snapshot is taken after the record is marked built-in, so it holds the state the edit
  // begins with.
  const Json before = Menu(sub);
  ASSERT_EQ(before["name"], "edittop-page");
  {
    // A rule flag set by the rule editor survives edits.
    tv::mongo::Copy db;
    kit::Set flag;
    // The flag is written straight to the store, since the add route drops a posted one.
    flag.Int("ruleFlag", int64_t{1}).KeepUpdateTime();
    ASSERT_TRUE(kit::UpdateById(db, ms::MenuTableName, *kit::ToId(sub), flag));
  }

  // Path, meta, sortNo and the extras are left out on purpose: the checks below show which omitted
  // fields are reset and which keep their stored value.
  Envelope r = Call("PUT", "/permission/edit",
                    {{"id", sub}, {"menuType", 1}, {"parentId", top}, {"component", "new/Comp"}, {"name", "posted"}});
  ASSERT_EQ(r.code(), 200) << r.raw;
  EXPECT_EQ(r.result(), "menuId[" + sub + "] update success");
  Json m = Menu(sub);
  // The name is derived again only when a path is sent. The stored one stays, even though the path
  // itself is emptied and another name was posted.
  EXPECT_EQ(m["name"], "edittop-page") << "no path keeps the name";
  EXPECT_EQ(m["path"], "");
  EXPECT_EQ(m["component"], "new/Comp");
  // The meta object is replaced as a whole: an omitted title ends up empty, while componentName is
  // derived from "new/Comp" as "Comp".
  EXPECT_EQ(m["meta"], (Json{{"keepAlive", false}, {"internalOrExternal", false}, {"componentName", "Comp"},
                             {"title", ""}, {"icon", ""}}));
  for (const char* zeroed : {"route", "online", "alwaysShow"}) EXPECT_EQ(m[zeroed], false) << zeroed;
  for (const char* zeroed : {"redirect", "perms"}) EXPECT_EQ(m[zeroed], "") << zeroed;
  for (const char* zeroed : {"pageSize", "permsType", "permsStatus"}) EXPECT_EQ(m[zeroed], 0) << zeroed;
  // The stored 3 is overwritten by 0, so a caller that leaves sortNo out moves the menu.
  EXPECT_EQ(m["sortNo"], 0.0);
  // From here on come the fields that an edit leaves alone when they are not sent: inner, hidden,
  // ruleFlag and createTime.
  EXPECT_EQ(m["inner"], true);
  EXPECT_EQ(m["hidden"], true);
  EXPECT_EQ(m["ruleFlag"], 1);
  EXPECT_EQ(m["createTime"], before["createTime"]);
  EXPECT_NE(m["updateTime"], before["updateTime"]);

  // Into a button: the perms become the name and the component goes.
  ASSERT_EQ(Call("PUT", "/permission/edit",
                 {{"id", sub}, {"menuType", 2}, {"parentId", top}, {"perms", "page:run"}, {"component", "x/Y"}})
                .code(),
            200);
  m = Menu(sub);
  EXPECT_EQ(m["name"], "page:run");
  EXPECT_EQ(m["component"], "");
  // Here an edit differs from an add: componentName is taken from the posted "x/Y" although the
  // component itself is stored empty.
  EXPECT_EQ(m["meta"]["componentName"], "Y");
  // Into a top menu: the parent goes, the path names it.
  ASSERT_EQ(Call("PUT", "/permission/edit", {{"id", sub}, {"menuType", 0}, {"parentId", top}, {"path", "/solo"}}).code(),
            200);
  m = Menu(sub);
  // An edit quietly drops the parent of a top menu, where an add refuses the request.
  EXPECT_EQ(m["parentId"], "");
  EXPECT_EQ(m["name"], "solo");

  EXPECT_EQ(Call("PUT", "/permission/edit", {{"id", sub}, {"menuType", 1}}).message(), "参数错误: 请选择父菜单");
  EXPECT_EQ(Call("PUT", "/permission/edit", {{"id", "zz"}, {"menuType", 1}}).message(), "参数错误: 请选择父菜单")
      << "the parent check comes before the id check";
  // Without a menuType no parent is asked for, so the id check is reached.
  EXPECT_EQ(Call("PUT", "/permission/edit", {{"id", "zz"}}).message(), "参数错误: 数据id非法");
  // A well-formed id that names no record passes the parameter checks and fails at the store.
  EXPECT_EQ(Call("PUT", "/permission/edit", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");
  EXPECT_EQ(Call("PUT", "/permission/edit", {{"path", "/x"}}).code(), 10000) << "the id is required";
}

TEST_F(MenuTest, DeleteTakesChildrenLinksAndRules) {
  // An inner child blocks the delete.
  const std::string guarded = Top("Guarded", 20, "/guarded");
  const std::string inner = Sub("InnerChild", guarded, 0, "/guarded/inner");
  MakeInner(inner);
  EXPECT_EQ(Get("DELETE", "/permission/delete", "id=" + guarded).message(),
            "参数错误: 删除的菜单存在内置菜单，不可以删除");
  // The refusal comes before any removal: parent and child are both still there.
  EXPECT_FALSE(Menu(guarded).is_null());
  EXPECT_FALSE(Menu(inner).is_null());

  // An inner grandchild does not; it stays, without links or rules.
  const std::string top = Top("Doomed", 21, "/doomed");
  // The chain is top, child, grand (built-in), great. Only top is deleted by id; what happens to
  // the others follows from their place below it.
  const std::string child = Sub("Child", top, 0, "/doomed/child");
  const std::string grand = Sub("Grand", child, 0, "/doomed/child/grand");
  MakeInner(grand);
  const std::string great = Button("Great", grand, 0, "doomed:great");
  // An unrelated menu with a link and a rule of its own serves as the control: its counts of 1 at
  // the end prove that the zeros for the others come from the delete and not from a failed set-up.
  const std::string keep = Top("Kept", 22, "/kept");
  // Saving replaces the role's former links, so afterwards the super-administrator role is linked
  // to these five menus alone.
  ASSERT_EQ(Call("POST", "/permission/saveRolePermission",
                 {{"roleId", ms::kSuperAdminRoleId},
                  {"permissionIds", top + "," + child + "," + grand + "," + great + "," + keep}})
                .code(),
            200);
  // One rule per menu, inserted directly, so that the expected counts below are 0 or 1.
  for (const std::string& m : {top, child, grand, great, keep})
    env.InsertJson(ms::DataPermsTableName, R"({"menuId":")" + m + R"(","name":"r","field":"f","value":"1","status":1})");
  ASSERT_EQ(Get("DELETE", "/permission/delete", "id=" + top).code(), 200);
  EXPECT_TRUE(Menu(top).is_null());
  EXPECT_TRUE(Menu(child).is_null());
  EXPECT_FALSE(Menu(grand).is_null()) << "a built-in grandchild stays";
  // The button below the built-in grandchild stays with it.
  EXPECT_FALSE(Menu(great).is_null());
  // Links and rules go for the whole sub-tree, including the two records that stay. After the
  // delete no role is linked to grand or great any more.
  for (const std::string& m : {top, child, grand, great}) {
    EXPECT_EQ(Links(m), 0u) << m;
    EXPECT_EQ(Rules(m), 0u) << m;
  }
  EXPECT_EQ(Links(keep), 1u);
  EXPECT_EQ(Rules(keep), 1u);

  // Batches skip malformed entries; no valid entry, or an unknown id, is no failure.
  const std::string a = Top("BatchA", 30, "/batcha"), b = Top("BatchB", 31, "/batchb");
  const std::string a1 = Sub("BatchA1", a, 0, "/batcha/one");
  // Counted after BatchA, BatchB and BatchA1 were added, so the batch delete below must lower it
  // by exactly three.
  const size_t menus = Docs(ms::MenuTableName).size();
  // None of the three entries "zz", "" and "" is an id; the call succeeds and the count stays the
  // same.
  EXPECT_EQ(Get("DELETE", "/permission/deleteBatch", "ids=zz,,").code(), 200);
  EXPECT_EQ(Get("DELETE", "/permission/delete", "id=65e2000000000000000000ff").code(), 200);
  EXPECT_EQ(Docs(ms::MenuTableName).size(), menus);
  ASSERT_EQ(Get("DELETE", "/permission/deleteBatch", "ids=" + a + ",zz," + b).code(), 200);
  EXPECT_TRUE(Menu(a).is_null());
  EXPECT_TRUE(Menu(b).is_null());
  EXPECT_TRUE(Menu(a1).is_null());
  // The two listed menus and the child of the first are gone; "zz" between them did not stop the
  // batch.
  EXPECT_EQ(Docs(ms::MenuTableName).size(), menus - 3);
  // Dropping the first character leaves 23 hex digits, one too few for an id. A single delete
  // refuses that, while a batch skips such an entry.
  EXPECT_EQ(Get("DELETE", "/permission/delete", "id=" + keep.substr(1)).message(), "参数错误: 数据id非法");
  // A missing ids parameter is an error, unlike a list without a usable entry.
  EXPECT_EQ(Get("DELETE", "/permission/deleteBatch", "").code(), 10000);
}

TEST_F(MenuTest, ListAndPickerTrees) {
  Clear(ms::MenuTableName);
  // The menu with sortNo 2 is added before the one with sortNo 1, so the expected order can come
  // only from sorting and not from insertion.
  const std::string second = Top("用户管理", 2, "/users");
  const std::string first = Top("First", 1, "/first");
  const std::string page = Sub("Page", first, 2, "/first/page");
  const std::string deep = Sub("Deep", page, 1, "/first/page/deep");
  const std::string pageButton = Button("PageButton", page, 0, "page:b");
  // The buttons are added last but have sortNo 0, so they must come before their sibling menus.
  const std::string topButton = Button("TopButton", first, 0, "first:b");
  Sub("HiddenSub", first, 3, "/first/hidden", {{"hidden", true}});
  // A hidden top menu takes its visible child UnderHidden out of the results with it, so neither
  // may appear in a tree, a list or a total.
  const std::string hiddenTop = Add({{"menuType", 0}, {"path", "/h"}, {"component", "c"}, {"hidden", true},
                                     {"meta", {{"title", "HiddenTop"}}}});
  Sub("UnderHidden", hiddenTop, 0, "/h/under");

  auto node = [](const std::string& id, const std::string& title, const std::string& icon, const std::string& parent) {
    // ordered_json keeps keys in the order they are set. These assignments therefore spell out the
    // expected key order, and moving one changes the compared text.
    nlohmann::ordered_json n;
    n["key"] = id;
    n["title"] = title;
    n["scopedSlots"] = {{"title", "hasDatarule"}};
    n["ruleFlag"] = 0;
    n["icon"] = icon;
    n["parentId"] = parent;
    n["Label"] = title;
    n["value"] = id;
    return n;
  };
  auto with = [](nlohmann::ordered_json n, std::vector<nlohmann::ordered_json> children) {
    // The children key is added last and only to nodes that have children; a leaf has no such key,
    // not an empty array.
    n["children"] = children;
    return n;
  };
  // Builds the expected answer for both routes. They differ only in the buttons: without them Page
  // keeps just Deep, and First keeps just Page.
  auto tree = [&](bool buttons) {
    std::vector<nlohmann::ordered_json> page_children;
    if (buttons) page_children.push_back(node(pageButton, "PageButton", "", page));
    page_children.push_back(node(deep, "Deep", "", page));
    std::vector<nlohmann::ordered_json> first_children;
    if (buttons) first_children.push_back(node(topButton, "TopButton", "", first));
    first_children.push_back(with(node(page, "Page", "", first), page_children));
    nlohmann::ordered_json out;
    out["treeList"] = {with(node(first, "First", "i-First", ""), first_children), node(second, "用户管理", "i-用户管理", "")};
    // The ids come depth first, a parent before its children: first, its button, page, page's
    // button, deep, and then second.
    out["ids"] = buttons ? nlohmann::ordered_json{first, topButton, page, pageButton, deep, second}
                         : nlohmann::ordered_json{first, page, deep, second};
    return out;
  };
  struct Case {
    const char* path;
    bool buttons;
  } cases[] = {{"/permission/queryTreeList", false}, {"/role/queryTreeList", true}};
  for (const auto& c : cases) {
    Envelope r = Get("GET", c.path, "");
    ASSERT_EQ(r.code(), 200) << r.raw;
    // Compared as text: the key order is what the console reads.
    auto body = nlohmann::ordered_json::parse(r.raw);
    EXPECT_EQ(body["result"].dump(), tree(c.buttons).dump()) << c.path;
  }

  // The list: visible top menus by sortNo, counted alone, with their sub-trees.
  Envelope all = Get("GET", "/permission/getSystemMenuList", "");
  ASSERT_EQ(all.code(), 200) << all.raw;
  // First and the second menu are counted; the hidden top menu and all descendants are not.
  EXPECT_EQ(all.body["total"], 2);
  ASSERT_EQ(all.result().size(), 2u);
  const Json& f = all.result()[0];
  EXPECT_EQ(f["id"], first);
  // The button and Page are listed; HiddenSub is left out of the children too.
  ASSERT_EQ(f["children"].size(), 2u);
  EXPECT_EQ(f["children"][0]["id"], topButton);
  // Page's own button has sortNo 0 and takes index 0, so Deep with sortNo 1 is at index 1.
  EXPECT_EQ(f["children"][1]["children"][1]["id"], deep);
  EXPECT_FALSE(f["children"][1]["children"][1].contains("children"));
  EXPECT_FALSE(all.result()[1].contains("children"));
  Envelope paged = Get("GET", "/permission/getSystemMenuList", "pageNo=2&pageSize=1");
  // The total ignores paging: one menu is returned, but two match.
  EXPECT_EQ(paged.body["total"], 2);
  ASSERT_EQ(paged.result().size(), 1u);
  EXPECT_EQ(paged.result()[0]["id"], second);
  Envelope none = Get("GET", "/permission/getSystemMenuList", "name=nothing");
  EXPECT_EQ(none.body["total"], 0);
  // No match gives an empty array, not null.
  EXPECT_EQ(none.result(), Json::array());
}

// A chain of stored parents 15 000 deep, and two records naming each other
// as parent: every tree answers, cut at the depth limit, each record once.
TEST_F(MenuTest, DeepAndLoopedParentsAreCut) {
  Clear(ms::MenuTableName);
  const size_t kChain = 15000;
  std::vector<tv::mongo::Doc> menus, links;
  std::vector<std::string> chain;
  // Queues a menu and its link without writing them. The id is generated here so that a child can
  // name its parent before either is stored. Each record gets its title as name, because the name
  // must be unique.
  auto add = [&](const std::string& parent, int64_t type, const std::string& title) {
    ms::Menu m;
    m.Id = kit::ObjectId::Generate();
    m.Name = title;
    m.ParentId = parent;
    m.MenuType = type;
    m.Meta.Title = title;
    tv::mongo::Doc d;
    tv::record::ToBson(m, d.get());
    menus.push_back(std::move(d));
    // Every menu is linked to the super-administrator role, since the route for a user's own menus
    // is asked below as well.
    ms::RoleMenu l;
    l.Id = kit::ObjectId::Generate();
    l.MenuId = m.Id.Hex();
    l.RoleId = ms::kSuperAdminRoleId;
    tv::mongo::Doc ld;
    tv::record::ToBson(l, ld.get());
    links.push_back(std::move(ld));
    return m.Id.Hex();
  };
  // chain[0] is the top menu at depth 1, so chain[i] sits at depth i + 1.
  chain.push_back(add("", ms::kMenuTop, "chain-top"));
  for (size_t i = 1; i < kChain; ++i) chain.push_back(add(chain.back(), ms::kMenuSub, "chain-" + std::to_string(i)));
  // A loop through a top menu: its own parent is its grandchild.
  const std::string loop_top = add("", ms::kMenuTop, "loop-top");
  const std::string a = add(loop_top, ms::kMenuSub, "loop-a");
  const std::string b = add(a, ms::kMenuSub, "loop-b");
  ASSERT_TRUE(tv::mongo::InsertMany(ms::MenuTableName, menus));
  ASSERT_TRUE(tv::mongo::InsertMany(ms::RoleMenuTableName, links));
  {
    tv::mongo::Copy db;
    kit::Set s;
    // This closes the loop: loop-top has loop-b as its parent, loop-b has loop-a, and loop-a has
    // loop-top. The record keeps its top menu type, so it still has to appear as a root despite
    // the parent.
    s.Text("parentId", b);
    ASSERT_TRUE(kit::UpdateById(db, ms::MenuTableName, *kit::ToId(loop_top), s));
  }

  // Depth of a tree and the ids in it, walked with a stack.
  auto measure = [](const Json& roots, const char* id_key, std::vector<std::string>& ids) {
    size_t deepest = 0;
    std::vector<std::pair<const Json*, size_t>> todo;
    for (const auto& r : roots) todo.emplace_back(&r, 1);
    while (!todo.empty()) {
      auto [n, d] = todo.back();
      todo.pop_back();
      deepest = std::max(deepest, d);
      ids.push_back((*n)[id_key]);
      if (n->contains("children"))
        for (const auto& c : (*n)["children"]) todo.emplace_back(&c, d + 1);
    }
    return deepest;
  };
  struct Case {
    const char* path;
    const char* roots;  // where the top menus are in the result
    const char* id_key;
  } cases[] = {
      {"/permission/getSystemMenuList", "", "id"},
      {"/permission/queryTreeList", "treeList", "key"},
      {"/role/queryTreeList", "treeList", "key"},
      {"/permission/getUserPermissionByToken", "menu", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Envelope r = Get("GET", c.path, "");
    ASSERT_EQ(r.code(), 200) << r.raw.substr(0, 300);
    // An empty roots text means that the result itself is the array of top menus.
    const Json& roots = *c.roots ? r.result()[c.roots] : r.result();
    std::vector<std::string> ids;
    // The chain is longer than the limit, so the deepest node must sit exactly at the limit: one
    // level less would lose menus, one more would mean the cut came late.
    EXPECT_EQ(measure(roots, c.id_key, ids), kMaxMenuDepth);
    std::set<std::string> once(ids.begin(), ids.end());
    // If the loop were followed round again, loop-top would turn up below loop-b and the set would
    // be smaller than the list.
    EXPECT_EQ(once.size(), ids.size()) << "a record shown twice";
    // With chain[0] at depth 1, index kMaxMenuDepth - 1 is the last one shown and index
    // kMaxMenuDepth the first one cut.
    EXPECT_TRUE(once.contains(chain[kMaxMenuDepth - 1]));
    EXPECT_FALSE(once.contains(chain[kMaxMenuDepth]));
    // The looped records are not thrown away: loop-a and loop-b still show once below their top
    // menu.
    EXPECT_TRUE(once.contains(a));
    EXPECT_TRUE(once.contains(b));
  }
}

}  // namespace
}  // namespace tadmin::controller::system
