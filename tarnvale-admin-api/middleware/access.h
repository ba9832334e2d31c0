#pragma once
// Route access: the step after the token check on every console route. The
// caller's rights are read fresh from the store on each request (its
// user-role links, their roles' menu links and those menus), so a role taken
// away or a menu unlinked counts from the next request on, whatever role ids
// the token still carries.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "lib/http/router.h"
#include "lib/mongo/session.h"

namespace tadmin::middleware {

struct Rights {
  std::vector<std::string> role_ids;  // the caller's current roles
  bool all = false;                   // holds the built-in administrator role
  std::set<std::string> names;        // components and paths of its menus, perms of its buttons
  bool Grants(const std::vector<std::string>& any_of) const;
};

std::expected<Rights, std::string> ReadRights(tv::mongo::Copy& db, const std::string& user_id);

// `route` ("GET /api/v1/vpn/policy") is named in the refusal. An open route
// only records the caller's current roles; any other passes when the caller's
// rights grant one of `grants`, and otherwise answers 510 "未授权操作" before
// the body is read. A store failure answers 20000.
tv::http::Handler RouteAccess(bool open, std::vector<std::string> grants, std::string route);

}  // namespace tadmin::middleware
