#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tadmin::common::zel::pkg::util::util {

// Login credential: lowercase hex MD5 of the token followed by the
// timestamp in decimal.
std::string GetAuthKey(std::string_view token, std::int64_t timestamp);

}  // namespace tadmin::common::zel::pkg::util::util
