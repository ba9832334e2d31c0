#pragma once
// One format for both programs.
#include "lib/model/ip_map.h"

namespace tvpn::internal::model {
using tv::record::ObjectId;
using tv::record::Time;
using tv::model::IpMap;
}  // namespace tvpn::internal::model
