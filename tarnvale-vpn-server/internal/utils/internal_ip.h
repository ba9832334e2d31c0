#pragma once
#include <expected>
#include <string>

namespace tvpn::internal::utils {

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of the host's
// interfaces, up or down; "no internal IP address found" when none.
std::expected<std::string, std::string> GetInternalIp();

}  // namespace tvpn::internal::utils
