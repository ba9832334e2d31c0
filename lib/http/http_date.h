#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tv::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatHttpDate(std::time_t t);

// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace tv::http
