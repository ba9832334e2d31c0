#pragma once
// The connection log as the console lists it (lib/model): the gateway's
// record with groupName and groupId, and without its device code.
#include "lib/model/vpn_log.h"

namespace tadmin::model::vpn {

using ActiveLog = tv::model::ActiveLogOf<tv::model::Program::kAdmin>;

}  // namespace tadmin::model::vpn
