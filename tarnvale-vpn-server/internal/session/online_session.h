#pragma once
// One row of the online list, in the gateway's keys (lib/model).
#include "lib/model/online_session.h"

namespace tvpn::internal::session {

using OnlineSession = tv::model::OnlineSessionOf<tv::model::Program::kGateway>;

}  // namespace tvpn::internal::session
