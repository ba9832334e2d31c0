#pragma once
// The access audit log and the connection log (one format for both
// programs) with the gateway's logout codes.
#include <cstdint>
#include <string>

#include "lib/model/vpn_log.h"

namespace tvpn::internal::model {

using tv::model::AccessLog;
using ActiveLog = tv::model::ActiveLogOf<tv::model::Program::kGateway>;
using tv::model::ActiveStatusClosed;
using tv::model::ActiveStatusConnected;
using tv::model::ActiveStatusLogin;
using tv::model::ActiveStatusRefused;
using tv::record::ObjectId;
using tv::record::Time;

// The text of a tunnel's logout code for the closing record; empty for a
// code without an entry.
std::string GetLogoutInfoByCode(uint8_t code);

}  // namespace tvpn::internal::model
