/*
 * Hands collection names to the shared index builder in two batches, four before the certificate
 * set-up and eight after it, and returns its error unchanged, so the caller decides whether
 * start-up goes on.
 */
#include "tarnvale-vpn-server/internal/model/indexes.h"

#include "lib/model/collections.h"
#include "lib/model/indexes.h"

namespace tvpn::internal::model {
using namespace tv::model::collections;

std::expected<void, std::string> EnsureIndexesBeforeCertificate() {
  return tv::model::EnsureSharedIndexes(
      {AccessLogTableName, AccountTableName, AccountGroupTableName, ActiveLogTableName});
}

std::expected<void, std::string> EnsureIndexesAfterCertificate() {
  return tv::model::EnsureSharedIndexes({AccountDeviceAuthTableName, CategoryTableName, DeviceTableName,
                                         LoginLogTableName, ApplicationCategoryTableName, GroupTableName,
                                         IpMapTableName, PolicyTableName});
}

}  // namespace tvpn::internal::model
