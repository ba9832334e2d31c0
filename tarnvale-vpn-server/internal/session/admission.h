#pragma once
// Admission counters: live tunnels per account and in all.
#include <cstdint>
#include <string>

namespace tvpn::internal::session {

inline constexpr const char* LimitAllKey = "__ALL__";

// Admits (release false) under VPN_MAX_CLIENT and VPN_MAX_USER_CLIENT, or
// gives a slot back (release true). False only when admission is refused.
bool LimitClient(const std::string& account_id, bool release);

// Live tunnels counted for an account, or in all under LimitAllKey.
int64_t LimitCount(const std::string& account_id);

}  // namespace tvpn::internal::session
