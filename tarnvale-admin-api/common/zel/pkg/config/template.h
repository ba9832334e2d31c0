#pragma once
// The template step every configuration text passes: it sees the process
// environment as it was at start (.Envs.NAME) and can expand number ranges.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tadmin::common::zel::pkg::config {

struct Values {
  std::map<std::string, std::string> Envs;
};

struct NumberPair {
  std::int64_t First = 0;
  std::int64_t Second = 0;
};

// The environment captured when the program started.
const std::map<std::string, std::string>& EnvSnapshot();
Values GetValues();

// The data record as templates see it.
util::texttemplate::Value ToTemplateValue(const Values& v);

// parseNumberRange and parseNumberRangePair.
util::texttemplate::FuncMap TemplateFuncs();

// Escapes action output for an HTML text context; literal text unchanged.
util::errors::Result<std::string> RenderWithTemplate(std::string_view text, const Values& values);
// The read error as it is, or the rendered text.
util::errors::Result<std::string> LoadFileContentWithTemplate(const std::string& path, const Values& values);

}  // namespace tadmin::common::zel::pkg::config
