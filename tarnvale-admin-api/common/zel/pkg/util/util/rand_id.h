#pragma once
#include <string>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::util::util {

// n lowercase hex characters from the system's secure random source; the
// empty text for n <= 0.
errors::Result<std::string> RandIDWithLen(int n);

}  // namespace tadmin::common::zel::pkg::util::util
