/*
 * Decides per request whether the caller may use a route, from rights read out of the store and
 * not from the token's claims. RouteAccess returns a handler that takes the user id TokenCheck
 * left in the context, so it has to run after that step. It hands Decide to WithCopy; Decide calls
 * ReadRights, which follows the user's role links to the roles' menus and collects the names they
 * grant. A pass records the current role ids in the context, where RoleIds prefers them to the
 * token's; a refusal or store error aborts the chain and writes the answer.
 */
#include "tarnvale-admin-api/middleware/access.h"

#include <bson/bson.h>

#include <cstring>

#include "lib/mongo/with_copy.h"
#include "lib/record/record.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/system/menu.h"
#include "tarnvale-admin-api/model/system/role.h"
#include "tarnvale-admin-api/model/system/user.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::middleware {
namespace {

namespace asio = boost::asio;
namespace mongo = tv::mongo;
namespace sys = model::system;
using tv::record::ObjectId;

void AppendTextIn(bson_t* parent, const char* key, const std::vector<std::string>& values) {
  bson_t cond, list;
  BSON_APPEND_DOCUMENT_BEGIN(parent, key, &cond);
  BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &list);
  for (size_t i = 0; i < values.size(); ++i) BSON_APPEND_UTF8(&list, std::to_string(i).c_str(), values[i].c_str());
  bson_append_array_end(&cond, &list);
  bson_append_document_end(parent, &cond);
}

// Ids that do not parse are skipped, and n, not a loop index, numbers the array keys so that they
// stay consecutive: of three ids with the second one bad, the keys are 0 and 1. If none parses the
// list is empty, and $in with an empty list matches no document.
void AppendIdIn(bson_t* parent, const std::vector<std::string>& hex_ids) {
  bson_t cond, list;
  BSON_APPEND_DOCUMENT_BEGIN(parent, "_id", &cond);
  BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &list);
  size_t n = 0;
  for (const auto& hex : hex_ids) {
    auto id = ObjectId::FromHex(hex);
    if (!id) continue;
    bson_oid_t oid;
    std::memcpy(oid.bytes, id->bytes.data(), 12);
    BSON_APPEND_OID(&list, std::to_string(n++).c_str(), &oid);
  }
  bson_append_array_end(&cond, &list);
  bson_append_document_end(parent, &cond);
}

struct Outcome {
  int code = 0;  // 0: go on
  std::string detail;
  std::string role_ids;  // comma-joined
};

// The rights are read for an open route too, because its role ids are recorded as well; a store
// error therefore stops open routes like the others.
Outcome Decide(mongo::Copy& db, const std::string& user_id, bool open, const std::vector<std::string>& grants,
               const std::string& route) {
  auto rights = ReadRights(db, user_id);
  if (!rights) return {tv::resp::kCodeDatabase, rights.error(), {}};
  std::string joined;
  for (const auto& id : rights->role_ids) joined += (joined.empty() ? "" : ",") + id;
  if (!open && !rights->all && !rights->Grants(grants)) return {tv::resp::kCodeUnauthorized, route, joined};
  return {0, {}, std::move(joined)};
}

}  // namespace

bool Rights::Grants(const std::vector<std::string>& any_of) const {
  if (all) return true;
  for (const auto& g : any_of)
    if (names.contains(g)) return true;
  return false;
}

std::expected<Rights, std::string> ReadRights(mongo::Copy& db, const std::string& user_id) {
  Rights out;
  mongo::Doc link_filter;
  BSON_APPEND_UTF8(link_filter.get(), "userId", user_id.c_str());
  auto links = mongo::FindAll(db, sys::UserRoleTableName, link_filter.get());
  if (!links) return std::unexpected(links.error().text);
  for (const auto& l : *links) {
    auto link = tv::record::FromBson<sys::UserRole>(l.get());
    if (tv::record::IsObjectIdHex(link.RoleId)) out.role_ids.push_back(std::move(link.RoleId));
  }
  // Without a valid role link, all stays false and names empty, so Grants refuses whatever it is
  // asked.
  if (out.role_ids.empty()) return out;

  // Only the built-in role: a role made later under the same code is not it.
  mongo::Doc admin_filter;
  AppendIdIn(admin_filter.get(), out.role_ids);
  BSON_APPEND_UTF8(admin_filter.get(), "roleCode", sys::kSuperAdminRoleCode);
  BSON_APPEND_BOOL(admin_filter.get(), "inner", true);
  auto admin = mongo::FindOne(db, sys::RoleTableName, admin_filter.get());
  if (admin) {
    out.all = true;
    return out;
  }
  // Not found is the ordinary case of a caller without the built-in role. Any other error has to
  // end the read here, or a store failure would pass for missing rights.
  if (!admin.error().not_found) return std::unexpected(admin.error().text);

  mongo::Doc menu_link_filter;
  AppendTextIn(menu_link_filter.get(), "roleId", out.role_ids);
  auto menu_links = mongo::FindAll(db, sys::RoleMenuTableName, menu_link_filter.get());
  if (!menu_links) return std::unexpected(menu_links.error().text);
  std::vector<std::string> menu_ids;
  for (const auto& l : *menu_links) menu_ids.push_back(tv::record::FromBson<sys::RoleMenu>(l.get()).MenuId);
  if (menu_ids.empty()) return out;

  mongo::Doc menu_filter;
  AppendIdIn(menu_filter.get(), menu_ids);
  // The loop below sees only these fields, so a field it starts to use must be added here.
  mongo::Doc opts(BCON_NEW("projection", "{", "component", BCON_INT32(1), "path", BCON_INT32(1), "perms",
                           BCON_INT32(1), "menuType", BCON_INT32(1), "}"));
  auto menus = mongo::FindAll(db, sys::MenuTableName, menu_filter.get(), opts.get());
  if (!menus) return std::unexpected(menus.error().text);
  for (const auto& d : *menus) {
    auto m = tv::record::FromBson<sys::Menu>(d.get());
    // A button counts by its perms alone; its component and path are left out even when set.
    if (m.MenuType == sys::kMenuButton) {
      if (!m.Perms.empty()) out.names.insert(m.Perms);
      continue;
    }
    if (!m.Component.empty()) out.names.insert(m.Component);
    if (!m.Path.empty()) out.names.insert(m.Path);
  }
  return out;
}

tv::http::Handler RouteAccess(bool open, std::vector<std::string> grants, std::string route) {
  return [open, grants = std::move(grants), route = std::move(route)](tv::http::Context& c) -> asio::awaitable<void> {
    auto job = [user = UserId(c), open, grants, route](mongo::Copy& db) { return Decide(db, user, open, grants, route); };
    Outcome out = co_await mongo::WithCopy(job);
    if (out.code != 0) {
      c.Abort();
      utils::ResponseError(out.code, out.detail, c);
      co_return;
    }
    c.SetValue(kRoleIds, std::move(out.role_ids));
    co_return;  // the chain goes on after this step
  };
}

}  // namespace tadmin::middleware
