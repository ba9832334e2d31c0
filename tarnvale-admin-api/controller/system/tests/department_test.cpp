// Departments through the program's routes over tarnvale-docstore.
#include <algorithm>

#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/controller/system/tests/system_fixture.h"

namespace tadmin::controller::system {
namespace {

// Builds small department trees through the add route and checks edits, deletions and lists
// against them. Deletion sets status to 0 and keeps the record, and much follows from that: the
// department leaves the list, yet it can be read by id, holds its name under its parent and counts
// as a child. One and Names show what the routes answer, while Docs shows the stored fields. The
// life cycle test depends on its order, since each move or deletion decides what the next step may
// do.
constexpr const char* kOwnParent = "参数错误: 不能将自己设置为自己的上级哦";

class DepartmentTest : public SystemTest {
 protected:
  // Returns the new id, or "" when the add failed; the code is tested first because
  // get<std::string>() throws on a null result. An empty parent makes a top department. The
  // description is never empty, so an edit that clears it can be noticed.
  std::string Add(const std::string& name, const std::string& parent = "") {
    Envelope r = Call("POST", "/depart/add", {{"name", name}, {"parentId", parent}, {"desc", "d-" + name}});
    EXPECT_EQ(r.code(), 200) << r.raw;
    return r.code() == 200 ? r.result().get<std::string>() : "";
  }
  nlohmann::json One(const std::string& id) {
    Envelope r = Get("GET", "/depart", "id=" + id);
    EXPECT_EQ(r.code(), 200) << r.raw;
    return r.result();
  }
  std::vector<std::string> Names(const std::string& query) {
    Envelope r = Get("GET", "/depart/list", query);
    EXPECT_EQ(r.code(), 200) << query << ": " << r.raw;
    // The list is not paged, so the answer carries no total.
    EXPECT_FALSE(r.body.contains("total")) << query;
    std::vector<std::string> out;
    for (const auto& row : r.result()) out.push_back(row["name"]);
    // Sorted so that the comparisons do not depend on the order of the answer.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DepartmentTest, LifeCycle) {
  const std::string top = Add("Head office");
  const std::string sales = Add("Sales", top);
  const std::string east = Add("East", sales);
  nlohmann::json stored = Docs(ms::DepartmentTableName, {{"name", "Sales"}}).front();
  EXPECT_EQ(Id(stored), sales);
  EXPECT_EQ(stored["status"], 1);
  EXPECT_EQ(stored["createBy"], ms::kAdminUserId);
  EXPECT_EQ(stored["updateBy"], ms::kAdminUserId);

  nlohmann::json row = One(sales);
  EXPECT_EQ(row["id"], sales);
  EXPECT_EQ(row["parentName"], "Head office");
  // Sales has East below it and East has nothing, so the two reads cover both values of isLeaf.
  EXPECT_EQ(row["isLeaf"], false);
  EXPECT_EQ(One(east)["isLeaf"], true);

  // Its own parent, in upper case too, or any descendant as parent: refused.
  for (const std::string& parent : {top, tv::text::Upper(top), sales, east}) {
    // The upper-case id is the same id in other letters, so comparing the texts alone would let it
    // through. Sales is a child and East a grandchild, which shows that the check goes down the
    // whole subtree.
    Envelope r = Call("PUT", "/depart/edit", {{"id", top}, {"parentId", parent}, {"name", "Loop"}});
    EXPECT_EQ(r.message(), kOwnParent) << parent;
  }
  EXPECT_EQ(One(top)["name"], "Head office") << "refused edits write nothing";
  EXPECT_EQ(One(top)["parentId"], "");

  // An edit writes parentId and desc always and the name only when given.
  Envelope moved = Call("PUT", "/depart/edit", {{"id", east}, {"parentId", top}, {"name", ""}});
  ASSERT_EQ(moved.code(), 200) << moved.raw;
  EXPECT_EQ(moved.result(), east);
  row = One(east);
  EXPECT_EQ(row["name"], "East");
  // The edit sent no desc, so the "d-East" from the add is gone; a caller has to send the
  // description each time to keep it.
  EXPECT_EQ(row["desc"], "");
  EXPECT_EQ(row["parentName"], "Head office");
  ASSERT_EQ(Call("PUT", "/depart/edit", {{"id", east}, {"name", "East coast"}}).code(), 200);
  EXPECT_EQ(One(east)["parentId"], "") << "no parentId makes it a top department";
  EXPECT_EQ(Call("PUT", "/depart/edit", {{"id", "zz"}}).code(), 10000);
  EXPECT_EQ(Call("PUT", "/depart/edit", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");

  // A child blocks deletion; deleting twice succeeds, the answer naming the
  // id as sent; a deleted child still blocks.
  EXPECT_EQ(Get("DELETE", "/depart/delete", "id=" + top).message(), "参数错误: 此部门下存在子部门不可以删除");
  // Sales can be deleted now because East has moved away and it has no child left. The time is
  // kept as text to compare after both deletions.
  const std::string before = Docs(ms::DepartmentTableName, {{"name", "Sales"}}).front()["updateTime"].dump();
  for (const std::string& sent : {sales, tv::text::Upper(sales)}) {
    Envelope r = Get("DELETE", "/depart/delete", "id=" + sent);
    ASSERT_EQ(r.code(), 200) << r.raw;
    EXPECT_EQ(r.result(), "depart[" + sent + "] delete success");
  }
  stored = Docs(ms::DepartmentTableName, {{"name", "Sales"}}).front();
  EXPECT_EQ(stored["status"], 0);
  EXPECT_EQ(stored["updateTime"].dump(), before) << "a deletion keeps updateTime";
  EXPECT_EQ(One(sales)["status"], 0) << "a deleted department is still read";
  EXPECT_EQ(One(top)["isLeaf"], false);
  EXPECT_EQ(Get("DELETE", "/depart/delete", "id=" + top).message(), "参数错误: 此部门下存在子部门不可以删除");
  EXPECT_EQ(Names(""), (std::vector<std::string>{"East coast", "Head office"}));

  // The deleted sibling's name stays taken under its parent, not elsewhere.
  Envelope dup = Call("POST", "/depart/add", {{"name", "Sales"}, {"parentId", top}});
  EXPECT_EQ(dup.code(), 20000);
  EXPECT_NE(dup.message().find("duplicate key"), std::string::npos) << dup.message();
  // Names are unique per parent, so the same name is free under East.
  Add("Sales", east);
  // A department below the deleted one names it.
  const std::string west = Add("West", sales);
  EXPECT_EQ(One(west)["parentName"], "Sales");

  // Cutting one digit leaves 23 of 24, a malformed id, while the next call sends a well-formed id
  // that names nothing; the two get different messages.
  EXPECT_EQ(Get("DELETE", "/depart/delete", "id=" + sales.substr(1)).message(), "参数错误: 数据id非法");
  EXPECT_EQ(Get("DELETE", "/depart/delete", "id=65e2000000000000000000ff").message(), "数据库错误: not found");
  EXPECT_EQ(Get("GET", "/depart", "id=65e2000000000000000000ff").message(), "数据库错误: not found");
  EXPECT_EQ(Call("POST", "/depart/add", {{"parentId", top}}).code(), 10000) << "a name is required";
}

TEST_F(DepartmentTest, ListFilters) {
  const std::string top = Add("Research");
  Add("Radio", top);
  Add("Abc", top);
  const std::string gone = Add("Archive");
  ASSERT_EQ(Get("DELETE", "/depart/delete", "id=" + gone).code(), 200);
  // An absent parentId lists all levels, but an empty one asks for top departments only. Names
  // match as patterns without regard to case, so "^a.C$" finds "Abc". "Archive" also contains an r
  // and is missing from "name=r" only because it was deleted.
  struct Case {
    std::string query;
    std::vector<std::string> names;  // sorted
  } cases[] = {
      {"", {"Abc", "Radio", "Research"}},
      {"parentId=", {"Research"}},
      {"parentId=" + top, {"Abc", "Radio"}},
      {"name=r", {"Radio", "Research"}},
      {"name=^a.C$", {"Abc"}},
      {"name=^r&parentId=" + top, {"Radio"}},
      {"name=archive", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.query), c.names) << c.query;
  // An unclosed group is passed on as a pattern and fails in the store, hence 20000 and not the
  // parameter code 10000.
  EXPECT_EQ(Get("GET", "/depart/list", "name=(").code(), 20000);
}

}  // namespace
}  // namespace tadmin::controller::system
