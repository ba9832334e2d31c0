/*
 * Links an account to a group with one upsert whose filter names both ids, so repeating a link
 * matches it again, while an account linked elsewhere matches nothing and takes the insert path.
 */
#include "tarnvale-admin-api/controller/identity/links.h"

#include "lib/model/collections.h"

namespace tadmin::controller::identity {

std::expected<void, kit::StoreError> LinkAccount(tv::mongo::Copy& db, const std::string& account_id,
                                                 const std::string& group_id) {
  kit::Filter f;
  f.Eq("accountId", account_id).Eq("groupId", group_id);
  kit::Set s;
  s.Text("accountId", account_id).Text("groupId", group_id);
  return kit::Upsert(db, tv::model::AccountGroupTableName, f, s, kit::Set());
}

}  // namespace tadmin::controller::identity
