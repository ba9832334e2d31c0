#pragma once
// TOML text -> the JSON value tree, keys in byte order.
#include <optional>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/value.h"

namespace tadmin::common::zel::pkg::config {

// Nothing when the text is not TOML; an error when it is but has no JSON
// form (a NaN or an infinity).
std::optional<util::errors::Result<util::jsonx::Value>> TomlToJson(std::string_view text);

}  // namespace tadmin::common::zel::pkg::config
