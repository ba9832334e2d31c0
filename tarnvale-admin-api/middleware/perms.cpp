/*
 * Turns the data rules linked to a caller's roles into a query condition for the route's handler.
 * PermissionData builds the step; per request it runs ReadRules through WithCopy, which goes from
 * menu to role links to enabled rules and returns an Outcome. A zero code lets the chain go on,
 * with the condition stored in the context if there were elements; any other code is answered and
 * ends the chain. The handler must therefore run after this step to find the condition.
 */
#include "tarnvale-admin-api/middleware/perms.h"

#include <bson/bson.h>

#include <cstring>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "lib/mongo/with_copy.h"
#include "lib/record/record.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/data_perms.h"
#include "tarnvale-admin-api/model/system/menu.h"
#include "tarnvale-admin-api/model/system/role.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::middleware {
namespace {

namespace asio = boost::asio;
namespace mongo = tv::mongo;
namespace sys = model::system;
using tv::record::ObjectId;

constexpr const char* kRefused = "您无权操作相关数据";

// What the rules of the caller's roles say about one menu.
struct Outcome {
  // While this is zero, `detail` is unused; once it is set, `elements` no longer matters.
  int code = 0;        // 0: go on; else the code to answer with
  std::string detail;
  nlohmann::ordered_json elements = nlohmann::ordered_json::array();
};

void PrintLine(const std::string& line) {
  fmt::print("{}\n", line);
  // Stdout is fully buffered when it is not a terminal, so without the flush the line could appear
  // much later.
  std::fflush(stdout);
}

void AppendIdList(bson_t* parent, const char* key, const std::vector<std::string>& ids) {
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(parent, key, &list);
  // A BSON array is a document whose keys are the positions "0", "1" and so on. `parent` must not
  // be appended to until the array is ended.
  for (size_t i = 0; i < ids.size(); ++i) BSON_APPEND_UTF8(&list, std::to_string(i).c_str(), ids[i].c_str());
  bson_append_array_end(parent, &list);
}

void AppendOidList(bson_t* parent, const char* key, const std::vector<ObjectId>& ids) {
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(parent, key, &list);
  for (size_t i = 0; i < ids.size(); ++i) {
    bson_oid_t oid;
    // An ObjectId is 12 raw bytes in both types, so the copy needs no conversion through hex.
    std::memcpy(oid.bytes, ids[i].bytes.data(), 12);
    BSON_APPEND_OID(&list, std::to_string(i).c_str(), &oid);
  }
  bson_append_array_end(parent, &list);
}

std::vector<std::string> RoleIdList(std::string_view claim) {
  std::vector<std::string> ids;
  // "<=" lets an empty claim make one pass, where the empty id is dropped and start moves to 1,
  // past the end. Entries that are not ObjectId hex, such as the blank one in "a,,b", are skipped
  // too.
  for (size_t start = 0; start <= claim.size();) {
    size_t comma = claim.find(',', start);
    if (comma == std::string_view::npos) comma = claim.size();
    const std::string_view id = claim.substr(start, comma - start);
    if (tv::record::IsObjectIdHex(id)) ids.emplace_back(id);
    start = comma + 1;
  }
  return ids;
}

Outcome ReadRules(mongo::Copy& db, const std::string& component, const std::string& path,
                  const std::string& role_claim) {
  mongo::Doc menu_filter;
  // A component key alone identifies the menu; only the lookup by path also demands a button with
  // permsStatus 1.
  if (!component.empty()) {
    BSON_APPEND_UTF8(menu_filter.get(), "component", component.c_str());
  } else {
    BSON_APPEND_INT32(menu_filter.get(), "menuType", static_cast<int32_t>(sys::kMenuButton));
    BSON_APPEND_UTF8(menu_filter.get(), "path", path.c_str());
    BSON_APPEND_INT32(menu_filter.get(), "permsStatus", 1);
  }
  auto menu_doc = mongo::FindOne(db, sys::MenuTableName, menu_filter.get());
  if (!menu_doc) {
    // An empty Outcome has code 0 and no elements, so the handler runs without a condition. Any
    // other read error refuses the request.
    if (menu_doc.error().not_found) return {};  // no rule governs this route
    return {tv::resp::kCodeUnauthorized, kRefused};
  }
  const auto menu = tv::record::FromBson<sys::Menu>(menu_doc->get());

  mongo::Doc link_filter;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(link_filter.get(), "roleId", &in);
  AppendIdList(&in, "$in", RoleIdList(role_claim));
  bson_append_document_end(link_filter.get(), &in);
  // The link records hold role and menu ids as hex text, unlike the rules' `_id` below, which is
  // matched as an ObjectId.
  BSON_APPEND_UTF8(link_filter.get(), "menuId", menu.Id.Hex().c_str());
  auto links = mongo::FindAll(db, sys::RoleMenuTableName, link_filter.get());
  if (!links) return {tv::resp::kCodeDatabase, links.error().text};

  // Repeats are harmless, as $in returns a matching record once however often its id is listed.
  std::vector<ObjectId> rule_ids;  // duplicates stay
  for (const auto& l : *links)
    for (const auto& id : tv::record::FromBson<sys::RoleMenu>(l.get()).DataPermsIds)
      if (auto oid = ObjectId::FromHex(id)) rule_ids.push_back(*oid);

  mongo::Doc rule_filter;
  bson_t ids;
  BSON_APPEND_DOCUMENT_BEGIN(rule_filter.get(), "_id", &ids);
  AppendOidList(&ids, "$in", rule_ids);
  bson_append_document_end(rule_filter.get(), &ids);
  // Rules with another status are left out even though a role still links to them.
  BSON_APPEND_INT32(rule_filter.get(), "status", 1);
  auto rules = mongo::FindAll(db, sys::DataPermsTableName, rule_filter.get());
  if (!rules) return {tv::resp::kCodeUnauthorized, kRefused};

  Outcome out;
  for (const auto& doc : *rules) {
    const auto rule = tv::record::FromBson<sys::DataPerms>(doc.get());
    auto element = utils::DataPermsElement(rule.Field, rule.Value);
    if (!element) {
      // A refused rule never reaches the store.
      PrintLine(element.error().not_json
                    ? element.error().text
                    : fmt::format("data permission rule {} refused: {}", rule.Id.Hex(), element.error().text));
      // One refused rule refuses the whole request; the remaining rules are not applied without
      // it.
      return {tv::resp::kCodeUnauthorized, kRefused};
    }
    out.elements.push_back(std::move(*element));
  }
  return out;
}

}  // namespace

tv::http::Handler PermissionData(std::string component) {
  return [component = std::move(component)](tv::http::Context& c) -> asio::awaitable<void> {
    // The job holds its own copies of the path and role ids, so ReadRules needs nothing from the
    // request context.
    auto job = [component, path = c.req.path, roles = RoleIds(c)](mongo::Copy& db) {
      return ReadRules(db, component, path, roles);
    };
    Outcome out = co_await mongo::WithCopy(job);
    if (out.code == 0 && !out.elements.empty()) {
      auto cond = utils::DataPermsCondition(out.elements);
      if (cond) {
        // Moved into shared ownership as const: later steps can read the condition but not alter
        // it.
        c.SetValue(utils::kDataPerms, std::make_shared<const mongo::Doc>(std::move(*cond)));
      } else {
        PrintLine("data permission condition refused: " + cond.error());
        // Reuses the failure branch below, so a condition that cannot be built stops the chain
        // like a failed read.
        out = {tv::resp::kCodeUnauthorized, kRefused};
      }
    }
    if (out.code != 0) {
      utils::ResponseError(out.code, out.detail, c);
      c.Abort();
      co_return;
    }
    // Reached only with code 0; the early return above keeps the handler from running after a
    // refusal.
    co_await c.Next();
  };
}

}  // namespace tadmin::middleware
