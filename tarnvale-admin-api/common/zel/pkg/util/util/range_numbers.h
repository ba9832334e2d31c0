#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::util::util {

struct RangeNumbers {
  std::vector<std::int64_t> numbers;  // on error: those read before it
  std::optional<errors::Error> error;
};

// "1000-1002, 2000" -> 1000 1001 1002 2000; order and repeats are kept.
RangeNumbers ParseRangeNumbers(std::string_view text);

// The decimal reader's texts: `strconv.ParseInt: parsing "x": invalid syntax`
// and `...: value out of range`.
errors::Result<std::int64_t> ParseInt64(std::string_view s);

}  // namespace tadmin::common::zel::pkg::util::util
