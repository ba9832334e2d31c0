#pragma once
// The older layout's records as records of the current model. Keys without
// a place there are dropped; the completion fills what is left empty, so
// the four switches whose absence means "on" always carry the legacy value.
#include <memory>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"

namespace tadmin::common::zel::pkg::config::legacy {

v1::ClientCommonConfig Convert_ClientCommonConf_To_v1(const ClientCommonConf& c);

v1::ProxyBaseConfig Convert_ProxyConf_To_v1_Base(const ProxyConf& c);
// Null for a kind the current model does not know.
std::shared_ptr<v1::ProxyConfigurer> Convert_ProxyConf_To_v1(const ProxyConf& c);

v1::VisitorBaseConfig Convert_VisitorConf_To_v1_Base(const VisitorConf& c);
std::shared_ptr<v1::VisitorConfigurer> Convert_VisitorConf_To_v1(const VisitorConf& c);

// plugin_header_<name> parameters as header names to values.
StringMap transformHeadersFromPluginParams(const StringMap& params);

}  // namespace tadmin::common::zel::pkg::config::legacy
