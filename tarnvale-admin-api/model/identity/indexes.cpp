/*
 * Hands the names of the three identity collections to the shared index routine and returns its
 * result unchanged.
 */
#include "tarnvale-admin-api/model/identity/indexes.h"

#include "lib/model/collections.h"
#include "lib/model/indexes.h"

namespace tadmin::model::identity {

std::expected<void, std::string> EnsureIndexes() {
  return tv::model::EnsureSharedIndexes(
      {tv::model::AccountTableName, tv::model::AccountGroupTableName, tv::model::GroupTableName});
}

}  // namespace tadmin::model::identity
