#pragma once
// The connection log in the gateway's form (with deviceCode, without the
// admin program's group keys), its status values and the text of each
// logout code.
#include <cstdint>
#include <string>

#include "lib/model/vpn_log.h"

namespace tvpn::internal::model {

using ActiveLog = tv::model::ActiveLogOf<tv::model::Program::kGateway>;
using tv::model::ActiveStatusClosed;
using tv::model::ActiveStatusConnected;
using tv::model::ActiveStatusLogin;
using tv::model::ActiveStatusRefused;

// The text of a tunnel's logout code for the closing record; empty for a
// code without an entry.
std::string GetLogoutInfoByCode(uint8_t code);

}  // namespace tvpn::internal::model
