/*
 * Prepares the shared VPN collections in two steps, indexes first and settings second. An index
 * error returns before the settings are even counted.
 */
#include "tarnvale-admin-api/model/vpn/indexes.h"

#include "lib/model/collections.h"
#include "lib/model/indexes.h"
#include "lib/model/setting.h"
#include "lib/mongo/session.h"

namespace tadmin::model::vpn {

std::expected<void, std::string> EnsureIndexesAndSetting() {
  using namespace tv::model::collections;
  if (auto r = tv::model::EnsureSharedIndexes({AccessLogTableName, ActiveLogTableName, IpMapTableName, PolicyTableName});
      !r)
    return r;
  tv::mongo::Copy copy;
  auto n = tv::mongo::Count(copy, SettingTableName, nullptr);
  if (!n) return std::unexpected(std::string(SettingTableName) + " Get Document Count Failed: " + n.error().text);
  // Seeding at a count of zero keeps a restart from adding a second document or replacing settings
  // already saved.
  if (*n == 0) {
    tv::model::Setting s;
    s.CreateTime = s.UpdateTime = tv::record::Time::Now();
    tv::mongo::Doc doc;
    tv::record::ToBson(s, doc.get());
    (void)tv::mongo::InsertOne(copy, SettingTableName, doc.get());
  }
  return {};
}

}  // namespace tadmin::model::vpn
