#pragma once
// Start-up probe: can this process create and configure a TUN device?
#include <expected>
#include <string>

namespace tvpn::pkg::utils {

// Creates a TUN device with a kernel-chosen name, brings it up with
// "ip link set", and closes it again whatever happened.
std::expected<void, std::string> CreateTunCheck();

}  // namespace tvpn::pkg::utils
