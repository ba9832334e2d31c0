/*
 * Has the shared index routine prepare the two portal collections and passes its error line
 * through as it is.
 */
#include "tarnvale-admin-api/model/portal/indexes.h"

#include "lib/model/collections.h"
#include "lib/model/indexes.h"

namespace tadmin::model::portal {

std::expected<void, std::string> EnsureIndexes() {
  return tv::model::EnsureSharedIndexes({tv::model::ApplicationCategoryTableName, tv::model::CategoryTableName});
}

}  // namespace tadmin::model::portal
