#pragma once
// Trimming both ends (or one) of a text. The callers' texts differ in which
// blanks they allow around a value, so each call names its set.
#include <string_view>

namespace tv::text {

// White space as isspace knows it in the C locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Spaces and tabs: HTTP's optional white space, blanks within a line.
inline constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s, std::string_view chars);
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);

inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }
inline std::string_view TrimBlanks(std::string_view s) { return Trim(s, kBlanks); }

}  // namespace tv::text
