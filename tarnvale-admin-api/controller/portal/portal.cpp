/*
 * Answers the admin requests that list, create, change and delete portal categories and
 * applications. An application document holds no categories: membership lives in separate link
 * documents that name both sides by hex id. Each handler binds and checks its input first, then
 * packs what it needs by value into a store job and awaits that job, which also yields the reply.
 * Jobs that touch links stop at the first store error, so the order of their steps decides what is
 * left behind.
 */
#include "tarnvale-admin-api/controller/portal/portal.h"

#include <unordered_map>

#include "lib/model/collections.h"
#include "lib/model/portal.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::portal {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using kit::Filter;

const std::vector<kit::Sort> kBySort = {{"sort", 1}};

// One row of the application list. CategoryIds is not part of the stored application;
// ApplicationRows fills it from the links.
struct ApplicationRow {
  tm::Application app;
  std::string CategoryIds;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // Visits the model's own field list first, so a field added to the model reaches this row with
    // no change here.
    tm::Application::Fields(v, r.app);
    v.Text("categoryIds", r.CategoryIds);
  }
};

// The rows of a page, each with its categories' ids in stored order: the
// links of the whole page in one read; a failed read leaves them empty.
nlohmann::ordered_json ApplicationRows(tv::mongo::Copy& db, const kit::Docs& docs) {
  std::vector<ApplicationRow> rows;
  std::vector<std::string> ids;
  rows.reserve(docs.size());
  for (const auto& d : docs) {
    rows.push_back({tv::record::FromBson<tm::Application>(d.get()), {}});
    ids.push_back(rows.back().app.Id.Hex());
  }
  // The links of all the page's applications arrive in one result, so they are grouped by
  // application before the rows are built.
  std::unordered_map<std::string, std::string> categories;  // application id -> "a,b"
  if (auto links = kit::FindAllIn<tm::ApplicationCategory>(db, tm::ApplicationCategoryTableName, "applicationId", ids))
    for (const auto& l : *links) {
      // The first link of an application creates an empty string here, which is why the comma is
      // left out once: links to A and then B give "A", then "A,B".
      std::string& list = categories[l.ApplicationId];
      list += (list.empty() ? "" : ",") + l.CategoryId;
    }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (ApplicationRow& r : rows) {
    // An application without links keeps the empty string, so the row still carries categoryIds.
    if (auto c = categories.find(r.app.Id.Hex()); c != categories.end()) r.CategoryIds = c->second;
    out.push_back(tv::record::ToJson(r));
  }
  return out;
}

// Serves both create and update. Params reads update to decide what is required, name for a create
// and id for an update, so the flag must be set before Bind.
struct CategoryInput {
  static constexpr const char* kTypeName = "CategoryInput";
  bool update = false;
  std::string id, name, desc;
  int64_t sort = 0;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = r.update ? "required" : nullptr});
    v.Text("name", r.name, {.binding = r.update ? nullptr : "required"});
    v.Text("desc", r.desc);
    v.Int("sort", r.sort);
  }
};

// Same scheme as CategoryInput: update must be set before Bind. The policy arrives as raw JSON and
// Decode turns it into securityPolicy, the only form the handlers read.
struct ApplicationInput {
  static constexpr const char* kTypeName = "ApplicationInput";
  bool update = false;
  std::string id, name, desc, url, icon, categoryIds;
  int64_t sort = 0;
  nlohmann::json securityPolicyRaw;
  tm::SecurityPolicy securityPolicy;
  template <class V, class R>
  static void Params(V& v, R& r) {
    // A create needs name, url and icon; an update may leave them out, and UpdatApplication then
    // keeps the stored values.
    const char* required = r.update ? nullptr : "required";
    v.Text("id", r.id, {.binding = r.update ? "required" : nullptr});
    v.Text("name", r.name, {.binding = required});
    v.Text("desc", r.desc);
    v.Text("url", r.url, {.binding = required});
    v.Text("icon", r.icon, {.binding = required});
    v.Int("sort", r.sort);
    v.Json("securityPolicy", r.securityPolicyRaw);
    v.Text("categoryIds", r.categoryIds);
  }
  std::optional<std::string> Decode() { return kit::ReadRaw("securityPolicy", securityPolicyRaw, securityPolicy); }
};

// One link per valid entry of the list, in order; the first failure ends it.
std::expected<void, kit::StoreError> LinkCategories(tv::mongo::Copy& db, const std::string& app,
                                                    const std::string& categories) {
  // Entries that are no valid id are skipped: "zz,<id>" makes one link, and "," makes none and
  // still succeeds.
  for (const std::string& category : kit::RefList(categories)) {
    tm::ApplicationCategory link;
    link.ApplicationId = app;
    link.CategoryId = category;
    link.CreateTime = link.UpdateTime = kit::Now();
    if (auto r = kit::Insert(db, tm::ApplicationCategoryTableName, link); !r) return r;
  }
  return {};
}

}  // namespace

asio::awaitable<void> GetCategory(tv::http::Context& c) {
  kit::NameDescInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [f = in.ToFilter(), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tm::CategoryTableName, f, page, {.sort = kBySort}, kit::RowsOf<tm::Category>());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> CreateCategory(tv::http::Context& c) {
  CategoryInput in;
  if (!kit::Bind(in, c)) co_return;
  // The handler returns without a reply of its own, so it relies on the helper having answered the
  // caller, as with Bind.
  if (!kit::NameAccepted(c, in.name)) co_return;
  tm::Category cat;
  cat.Name = in.name;
  cat.Desc = in.desc;
  cat.Sort = in.sort;
  cat.CreateTime = cat.UpdateTime = kit::Now();
  kit::StoreJob job = [cat = std::move(cat)](tv::mongo::Copy& db) {
    // No lookup for a repeated name is made beforehand; the duplicate-key error of the insert
    // itself reports it.
    return kit::Done(kit::Insert(db, tm::CategoryTableName, cat));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdateCategory(tv::http::Context& c) {
  CategoryInput in;
  // Has to come before Bind, or name would be required instead of id.
  in.update = true;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // An omitted name is kept, but desc and sort are written every time: sending only id and desc to
  // a category with sort 2 leaves it with sort 0.
  s.TextIfGiven("name", in.name).Text("desc", in.desc).Long("sort", in.sort);
  kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) {
    return kit::Done(kit::UpdateById(db, tm::CategoryTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteCategory(tv::http::Context& c) {
  const kit::JobFor make = [](const kit::ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) -> kit::Answer {
      // Links hold the category id as hex text, hence Hex() here and the ObjectId below. They go
      // first: if this fails, the category is still there and the delete can be repeated.
      if (auto r = kit::DeleteMany(db, tm::ApplicationCategoryTableName, Filter().Eq("categoryId", id.Hex())); !r)
        return kit::StoreFail(r.error());
      return kit::Done(kit::DeleteById(db, tm::CategoryTableName, id));
    };
  };
  co_await kit::RunForId(c, make);
}

asio::awaitable<void> GetApplication(tv::http::Context& c) {
  kit::NameDescInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [f = in.ToFilter(), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tm::ApplicationTableName, f, page, {.sort = kBySort}, ApplicationRows);
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> CreateApplication(tv::http::Context& c) {
  ApplicationInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  tm::Application app;
  // The id is made here because the links written after the insert need it.
  app.Id = kit::ObjectId::Generate();
  app.Name = in.name;
  app.Desc = in.desc;
  app.Url = in.url;
  app.Icon = in.icon;
  app.Sort = in.sort;
  app.Security = std::move(in.securityPolicy);
  app.CreateTime = app.UpdateTime = kit::Now();
  kit::StoreJob job = [app = std::move(app), categories = in.categoryIds](tv::mongo::Copy& db) -> kit::Answer {
    // The application goes in before its links, so a failed insert leaves no link pointing at it.
    if (auto r = kit::Insert(db, tm::ApplicationTableName, app); !r) return kit::StoreFail(r.error());
    return kit::Done(LinkCategories(db, app.Id.Hex(), categories));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdatApplication(tv::http::Context& c) {
  ApplicationInput in;
  in.update = true;
  if (!kit::Bind(in, c)) co_return;
  if (!kit::NameAccepted(c, in.name)) co_return;
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // Fields a create requires are changed only when given, so an update cannot blank them.
  s.TextIfGiven("name", in.name).TextIfGiven("url", in.url).TextIfGiven("icon", in.icon);
  s.Text("desc", in.desc).Long("sort", in.sort).Doc("securityPolicy", in.securityPolicy);
  kit::StoreJob job = [id = *id, s = std::move(s), categories = in.categoryIds](tv::mongo::Copy& db) -> kit::Answer {
    const std::string app = id.Hex();
    // Tests the raw text, not the parsed ids. An empty value leaves the links alone, while ","
    // passes the test, parses to no ids and so removes every link.
    if (!categories.empty()) {
      // Must run before LinkCategories, which would otherwise have its new links deleted along
      // with the old ones.
      if (auto r = kit::DeleteMany(db, tm::ApplicationCategoryTableName, Filter().Eq("applicationId", app)); !r)
        return kit::StoreFail(r.error());
      if (auto r = LinkCategories(db, app, categories); !r) return kit::StoreFail(r.error());
    }
    return kit::Done(kit::UpdateById(db, tm::ApplicationTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteApplication(tv::http::Context& c) {
  const kit::JobFor make = [](const kit::ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) -> kit::Answer {
      // Links first, as in DeleteCategory: a failure here leaves the application in place for
      // another try.
      if (auto r = kit::DeleteMany(db, tm::ApplicationCategoryTableName, Filter().Eq("applicationId", id.Hex())); !r)
        return kit::StoreFail(r.error());
      return kit::Done(kit::DeleteById(db, tm::ApplicationTableName, id));
    };
  };
  co_await kit::RunForId(c, make);
}

}  // namespace tadmin::controller::portal
