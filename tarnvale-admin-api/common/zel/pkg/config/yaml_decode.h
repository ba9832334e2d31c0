#pragma once
// YAML text -> the JSON value tree that the record decoder reads. A scalar
// takes the form its target field reads: a plain `name: 123` stays the text
// "123" for a text field and is a number for a number field.
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/value.h"

namespace tadmin::common::zel::pkg::config {

// Strict refuses a mapping that repeats a key. The first document only.
util::errors::Result<util::jsonx::Value> YamlToJsonForClientConfig(std::string_view text, bool strict);

}  // namespace tadmin::common::zel::pkg::config
