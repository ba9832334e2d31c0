#include "tarnvale-admin-api/common/mongo/session.h"

#include "tarnvale-admin-api/config/config.h"

namespace tadmin::common::mongo {

void Dial() {
  const config::Settings& s = config::Get();
  tv::mongo::ConnectOrExit({s.MgoUrl, s.DataBaseName, config::MgoTimeout, config::MgoConnPoolLimit});
}

}  // namespace tadmin::common::mongo
