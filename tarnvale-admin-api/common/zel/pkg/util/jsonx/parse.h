#pragma once
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/value.h"

namespace tadmin::common::zel::pkg::util::jsonx {

// Parses one JSON text. The whole input must be one value with only white
// space around it. Invalid UTF-8 inside strings becomes U+FFFD.
errors::Result<Value> Parse(std::string_view text);

}  // namespace tadmin::common::zel::pkg::util::jsonx
