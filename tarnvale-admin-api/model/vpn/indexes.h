#pragma once
// Start-up of the VPN collections shared with the gateway, and the settings
// document the gateway reads.
#include <expected>
#include <string>

namespace tadmin::model::vpn {

// The indexes of VPN_AccessLog, VPN_ActiveLog, VPN_IpMap and VPN_Policy,
// then an empty VPN_Setting document when there is none. A failed insert is
// left for the next start; the error is the line to print.
std::expected<void, std::string> EnsureIndexesAndSetting();

}  // namespace tadmin::model::vpn
