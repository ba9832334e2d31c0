#pragma once
// A configuration file in the older INI layout: the template pass, the
// [common] section and its checks, the included files, then the proxy and
// visitor sections of the whole text.
#include <map>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::config::legacy {

// Variable names to values, as templates read them in .Envs.
using Envs = std::map<std::string, std::string>;

struct LegacyClientConfig {
  ClientCommonConf common;
  ProxyConfMap proxies;
  VisitorConfMap visitors;
};

// A plain template pass: nothing escaped, no extra functions; a variable
// not in envs prints "<no value>".
util::errors::Result<std::string> RenderContent(std::string_view text, const Envs& envs);
util::errors::Result<std::string> GetRenderedConfFromFile(const std::string& path, const Envs& envs);

// Included files add proxies and visitors only; their text follows the
// main file's, so keys above an included file's first section belong to
// the section before it.
util::errors::Result<LegacyClientConfig> ParseClientConfig(const std::string& path, const Envs& envs);

}  // namespace tadmin::common::zel::pkg::config::legacy
