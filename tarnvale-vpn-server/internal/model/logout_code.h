#pragma once
// The logout code a closing tunnel carries into its connection record;
// GetLogoutInfoByCode (vpn_log.h) gives each code's text.
#include <cstdint>

namespace tvpn::internal::model {

inline constexpr uint8_t LogoutDropped = 0;           // ended without a cause of its own
inline constexpr uint8_t LogoutClientLogout = 1;      // the client's logout request
inline constexpr uint8_t LogoutClientDisconnect = 2;  // the client's disconnect frame or packet
inline constexpr uint8_t LogoutSessionExpired = 3;    // the session was purged for inactivity
inline constexpr uint8_t LogoutByAdmin = 4;           // an administrator disconnected it
inline constexpr uint8_t LogoutAccountDisabled = 5;   // the account is disabled or has expired
inline constexpr uint8_t LogoutIdle = 6;              // no data for the idle timeout

}  // namespace tvpn::internal::model
