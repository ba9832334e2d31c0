#pragma once
// Configuration text -> the tunnel client's records. Every text passes the
// template step, is decoded as TOML, JSON (text starting with "{") or YAML,
// filtered by the `start` list and completed once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/template.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::config {

using ProxyList = std::vector<std::shared_ptr<v1::ProxyConfigurer>>;
using VisitorList = std::vector<std::shared_ptr<v1::VisitorConfigurer>>;

struct LoadedClientConfig {
  v1::ClientCommonConfig common;
  ProxyList proxies;
  VisitorList visitors;
  bool legacy_format = false;
};

// Decodes rendered text; strict refuses keys that name no field. Calls are
// serialised process-wide, so a strict and a lenient decode never interleave.
util::errors::Result<void> LoadConfigure(std::string_view text, v1::ClientConfig& out, bool strict);
util::errors::Result<void> LoadConfigureFromFile(const std::string& path, v1::ClientConfig& out, bool strict);

// The older INI layout: loads as INI and has a section "common". Such a
// file is read by the legacy package and converted; its proxies and
// visitors come in name order.
bool DetectLegacyINIFormat(std::string_view text);
bool DetectLegacyINIFormatFromFile(const std::string& path);

// A configuration file with its includes. legacy_format, when given, is set
// even when the load fails.
util::errors::Result<LoadedClientConfig> LoadClientConfig(const std::string& path, bool strict,
                                                          bool* legacy_format = nullptr);

// The proxies and visitors of the files that the include patterns match.
util::errors::Result<void> LoadAdditionalClientConfigs(const std::vector<std::string>& paths, bool legacy_format,
                                                       bool strict, ProxyList& proxies, VisitorList& visitors);

// The text road of the admin program: template, lenient decode, start
// filter and completion; includes are not loaded.
util::errors::Result<LoadedClientConfig> LoadClientConfigFromText(std::string_view text);

}  // namespace tadmin::common::zel::pkg::config
