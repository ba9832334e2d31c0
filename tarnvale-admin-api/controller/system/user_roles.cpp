#include "tarnvale-admin-api/controller/system/user_roles.h"

#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/user.h"

namespace tadmin::controller::system {

std::expected<std::vector<std::string>, kit::StoreError> RoleIdsOfUser(tv::mongo::Copy& db,
                                                                       const std::string& user_id) {
  namespace ms = model::system;
  auto links = kit::FindAll<ms::UserRole>(db, ms::UserRoleTableName, kit::Filter().Eq("userId", user_id));
  if (!links) return std::unexpected(links.error());
  std::vector<std::string> out;
  for (const auto& l : *links) out.push_back(l.RoleId);
  return out;
}

}  // namespace tadmin::controller::system
