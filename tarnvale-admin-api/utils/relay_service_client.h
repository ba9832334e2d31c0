#pragma once
// The client of the relay management service: the installation's relay
// record, its port-mapping list, create, change and delete, and the SMS
// confirmation codes those changes need. Every request carries the headers
// Content-Type "application/json", App-Name and App-Version and has a
// 10-second time-out; JSON bodies are compact with their members in sorted
// key order. A reply succeeds exactly when its "success" member is true,
// whatever the HTTP status; otherwise the error is its "message". With
// ADMIN_RELAY_SERVICE_URL empty every call fails with kRelayOff.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tarnvale-admin-api/model/zel/zel.h"

namespace tadmin::utils {

inline constexpr std::string_view kRelayOff =
    "the relay is off: ADMIN_RELAY_SERVICE_URL is not set";

template <class T>
using ZelResult = boost::asio::awaitable<std::expected<T, std::string>>;

// GET with the query desc, name, productCode (form-encoded, in that order,
// empty values included).
ZelResult<std::vector<model::zel::ZelProxyResponse>> GetZelProxyList(std::string productCode, std::string name,
                                                                     std::string desc);
// POST / PUT of the members as a JSON object. Failures are also printed.
ZelResult<void> CreateZelProxy(nlohmann::json members);
ZelResult<void> UpdateZelProxy(nlohmann::json members);
// DELETE with {"code": code, "ids": ids}.
ZelResult<void> DeleteZelProxy(std::vector<std::string> ids, std::string code);
// POST of {"phone", "productCode", "scene"} to the SMS endpoint.
ZelResult<void> SendSmsCode(nlohmann::json members);

// GET .../config: the installation's relay record. Mappings the tunnel
// cannot publish (a type other than tcp or udp, a local address that is no
// address or host name, a local port outside 1-65535, a remote port outside
// 0-65535) are left out, each with a printed line.
ZelResult<model::zel::ClientConfig> FetchZelConfig();

}  // namespace tadmin::utils
