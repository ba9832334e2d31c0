#pragma once
// An online-session row as the admin program reads it.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/record/record.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::adminapi {

// RFC 3339 in the local zone with the fraction trimmed ("...T03:04:05.12+08:00",
// "Z" for a zero offset); the zero time is "0001-01-01T00:00:00Z".
std::string FormatLocalTime(tv::record::Time t);

// The row's members in their fixed order.
nlohmann::ordered_json OnlineRow(const session::OnlineSession& s);

}  // namespace tvpn::internal::adminapi
