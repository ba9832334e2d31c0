#pragma once
// A live tunnel as the gateway's internal admin API lists it, passed on to
// the console in the admin program's keys (lib/model): with groupId, which
// the gateway never sends, and without the gateway's deviceCode.
#include "lib/model/online_session.h"

namespace tadmin::model::vpn {

using Session = tv::model::OnlineSessionOf<tv::model::Program::kAdmin>;

}  // namespace tadmin::model::vpn
