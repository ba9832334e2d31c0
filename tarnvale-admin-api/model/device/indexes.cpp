/*
 * Asks the shared index set-up for the device collection's indexes and passes its result on.
 */
#include "tarnvale-admin-api/model/device/indexes.h"

#include "lib/model/collections.h"
#include "lib/model/indexes.h"

namespace tadmin::model::device {

std::expected<void, std::string> EnsureIndexes() {
  return tv::model::EnsureSharedIndexes({tv::model::DeviceTableName});
}

}  // namespace tadmin::model::device
