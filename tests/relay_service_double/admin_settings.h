#pragma once
// Points the admin program's settings of this process at a relay
// management service; an empty base turns the relay off.
#include <string>

#include "tarnvale-admin-api/config/config.h"

namespace tests::relay_service_double {

inline void UseRelayService(const std::string& base) {
  tadmin::config::Settings s = tadmin::config::Get();
  s.RelayServiceUrl = base;
  s.SendSmsCodeApi = base + "/api/v1/openapi/client/sendSMSCode";
  s.ZelProxyApi = base + "/api/v1/openapi/client/proxy";
  s.ZelConfigApi = base + "/api/v1/openapi/client/config";
  tadmin::config::SetForTest(std::move(s));
}

}  // namespace tests::relay_service_double
