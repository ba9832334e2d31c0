#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tadmin::common::zel::pkg::util::jsonx {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when the
// first bytes are not one (overlong forms, surrogates and values above
// U+10FFFF are not well-formed).
std::size_t Utf8SequenceLength(std::string_view s);

void AppendUtf8(std::string& out, char32_t cp);

}  // namespace tadmin::common::zel::pkg::util::jsonx
