/*
 * Serves the department tree over HTTP. Each handler binds and checks the request, packs what it
 * needs by value into a store job, and lets the kit run the job and send the answer. The list and
 * the single read both pass through Rows, which adds the parent's name and the leaf flag to the
 * stored record. An edit first walks up the tree to keep it free of loops, and a delete first
 * looks for children; both checks run in the same job, ahead of the write.
 */
#include "tarnvale-admin-api/controller/system/department.h"

#include <set>

#include <fmt/format.h>

#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/department.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;
using kit::ObjectId;

constexpr const char* kOwnParent = "不能将自己设置为自己的上级哦";
constexpr const char* kHasChildren = "此部门下存在子部门不可以删除";

// Whether a department of any status names `id` as parent, in either letter
// case (parent ids are stored as sent); a failed count counts as none.
bool HasChildren(tv::mongo::Copy& db, const ObjectId& id) {
  // The anchors make the whole parentId match, not a part of it. Hex digits have no special
  // meaning in a pattern, so the id needs no escaping.
  auto n = kit::Count(db, ms::DepartmentTableName, Filter().Pattern("parentId", "^" + id.Hex() + "$"));
  return n && *n > 0;
}

// The answered rows: each record, its parent's name (of any status) and
// whether it has no children. The parents, and the children of all the
// rows, are read once each; a failed read counts as none.
nlohmann::ordered_json Rows(tv::mongo::Copy& db, const std::vector<ms::Department>& list) {
  std::vector<std::string> parents;
  std::string ids;
  for (const ms::Department& d : list) {
    parents.push_back(d.ParentId);
    // Joins the ids as alternatives: rows a1 and b2 give the pattern ^(a1|b2)$, so one read finds
    // the children of both.
    ids += (ids.empty() ? "" : "|") + d.Id.Hex();
  }
  const kit::Names names = kit::Names::Read(db, ms::DepartmentTableName, parents);
  std::set<std::string> with_children;  // lowercase ids
  // Without rows the pattern would be ^()$, which matches the empty parentId of departments stored
  // without a parent, so the read is skipped.
  if (!list.empty())
    if (auto found = kit::FindAll<ms::Department>(db, ms::DepartmentTableName,
                                                  Filter().Pattern("parentId", "^(" + ids + ")$")))
      for (const auto& child : *found) with_children.insert(tv::text::Lower(child.ParentId));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const ms::Department& d : list) {
    nlohmann::ordered_json row = tv::record::ToJson(d);
    row["parentName"] = names.Of(d.ParentId);
    // The set holds lowercased parent ids, so this lookup relies on Hex giving lowercase digits; a
    // child that stored its parent in capitals is still found.
    row["isLeaf"] = !with_children.contains(d.Id.Hex());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether making `parent` the parent of `self` would close a loop: the
// parent is the department itself (in any letter case) or one of its
// descendants. Walks up from the parent; an existing loop above ends the walk.
std::expected<bool, kit::StoreError> WouldLoop(tv::mongo::Copy& db, const ObjectId& self, const std::string& parent) {
  std::set<std::string> seen;
  // Text that does not parse as an id ends the walk with false. With A under B and B under C,
  // moving C below A visits A, then B, then C, which is self, and gives true.
  for (auto id = kit::ToId(parent); id; ) {
    if (*id == self) return true;
    if (!seen.insert(id->Hex()).second) return false;
    auto d = kit::FindOne<ms::Department>(db, ms::DepartmentTableName, Filter().Id(*id));
    if (!d) {
      // A missing ancestor ends the chain as a root would. Other errors go to the caller, because
      // an unfinished walk cannot show that there is no loop.
      if (d.error().not_found) return false;
      return std::unexpected(d.error());
    }
    id = kit::ToId(d->ParentId);
  }
  return false;
}

struct ListInput {
  static constexpr const char* kTypeName = "GetDepartmentListInput";
  std::string name;
  // Optional, so that a parent that was not sent (no filter) can be told from one that was.
  std::optional<std::string> parentId;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    v.Text("parentId", r.parentId);
  }
};

struct CreateInput {
  static constexpr const char* kTypeName = "CreateDepartmentInput";
  std::string name, parentId, desc;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name, {.binding = "required"});
    v.Text("parentId", r.parentId);
    v.Text("desc", r.desc);
  }
};

struct UpdateInput {
  static constexpr const char* kTypeName = "UpdateDepartmentInput";
  std::string id, parentId, name, desc;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("parentId", r.parentId);
    v.Text("name", r.name);
    v.Text("desc", r.desc);
  }
};

}  // namespace

asio::awaitable<void> GetDepartmentList(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  f.Pattern("name", in.name);
  if (in.parentId) f.Eq("parentId", *in.parentId);
  f.Eq("status", 1);
  kit::StoreJob job = [f = std::move(f)](tv::mongo::Copy& db) {
    return kit::WholeList(db, ms::DepartmentTableName, f, {.sort = {}}, [](tv::mongo::Copy& db, const kit::Docs& docs) {
      return Rows(db, kit::Records<ms::Department>(docs));
    });
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> GetDepartment(tv::http::Context& c) {
  const kit::JobFor make = [](const ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) -> kit::Answer {
      auto d = kit::FindOne<ms::Department>(db, ms::DepartmentTableName, Filter().Id(id));
      if (!d) return kit::StoreFail(d.error());
      // Rows gives one row per department, so a list of one has an element 0.
      return kit::Ok(Rows(db, {*d})[0]);
    };
  };
  co_await kit::RunForId(c, make);
}

asio::awaitable<void> CreateDepartment(tv::http::Context& c) {
  CreateInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  ms::Department d;
  // The id is made here and not left to the store, so the job can answer with it once the insert
  // succeeds.
  d.Id = ObjectId::Generate();
  d.Name = in.name;
  d.ParentId = in.parentId;
  d.Desc = in.desc;
  d.Status = 1;
  d.CreateBy = d.UpdateBy = middleware::UserId(c);
  d.CreateTime = d.UpdateTime = kit::Now();
  kit::StoreJob job = [d = std::move(d)](tv::mongo::Copy& db) -> kit::Answer {
    if (auto r = kit::Insert(db, ms::DepartmentTableName, d); !r) return kit::StoreFail(r.error());
    return kit::Ok(d.Id.Hex());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdateDepartment(tv::http::Context& c) {
  UpdateInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  auto id = kit::ToId(in.id);
  if (!id) {
    kit::Reply(c, kit::ParamFail(tv::bind::FailureDetail(fmt::format("id \"{}\" is not an object id", in.id))));
    co_return;
  }
  kit::Set s;
  // An empty name leaves the stored one alone, but parentId and desc are written even when empty,
  // so a caller who wants to keep them has to send them again.
  s.TextIfGiven("name", in.name).Text("parentId", in.parentId).Text("desc", in.desc);
  s.Text("updateBy", middleware::UserId(c));
  kit::StoreJob job = [id = *id, parent = in.parentId, s = std::move(s)](tv::mongo::Copy& db) -> kit::Answer {
    // Has to come before the update: once a loop is stored, its departments can no longer be
    // reached from any root.
    auto loop = WouldLoop(db, id, parent);
    if (!loop) return kit::StoreFail(loop.error());
    if (*loop) return kit::ParamFail(kOwnParent);
    if (auto r = kit::UpdateById(db, ms::DepartmentTableName, id, s); !r) return kit::StoreFail(r.error());
    return kit::Ok(id.Hex());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteDepartment(tv::http::Context& c) {
  // The answer names the id as it was sent.
  const kit::JobForSent make = [](const ObjectId& id, const std::string& sent) -> kit::StoreJob {
    kit::Set s;
    // Only the status changes; the record stays, and its updateTime does not move with the delete.
    s.Int("status", int64_t{0}).KeepUpdateTime();
    return [id, done = fmt::format("depart[{}] delete success", sent), s = std::move(s)](tv::mongo::Copy& db)
               -> kit::Answer {
      if (HasChildren(db, id)) return kit::ParamFail(kHasChildren);
      if (auto r = kit::UpdateById(db, ms::DepartmentTableName, id, s); !r) return kit::StoreFail(r.error());
      return kit::Ok(done);
    };
  };
  co_await kit::RunForId(c, make);
}

}  // namespace tadmin::controller::system
