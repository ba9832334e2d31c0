#pragma once
#include <string_view>

namespace tadmin::common::zel::pkg::util::util {

// Equal texts, compared without stopping at the first difference.
bool ConstantTimeEqString(std::string_view a, std::string_view b);

}  // namespace tadmin::common::zel::pkg::util::util
