#pragma once
#include <string>
#include <string_view>

namespace tadmin::utils {

// A menu's route name from its path: one leading "/" dropped, then every "/"
// becomes "-" and every ":" "@". "/audit/vpn/log" gives "audit-vpn-log".
std::string UrlToRouteName(std::string_view path);

}  // namespace tadmin::utils
