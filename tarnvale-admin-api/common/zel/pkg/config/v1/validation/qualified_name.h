#pragma once
// Qualified names as annotation keys use them: a name, or a DNS subdomain
// prefix, "/" and a name.
#include <string>
#include <string_view>
#include <vector>

namespace tadmin::common::zel::pkg::config::v1::validation {

// One message per violated condition; empty when the key is valid. Part
// messages begin with "prefix part " or "name part ".
std::vector<std::string> IsQualifiedName(std::string_view value);

}  // namespace tadmin::common::zel::pkg::config::v1::validation
