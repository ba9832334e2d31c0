#pragma once
// ASCII case: only A-Z and a-z change, whatever the locale, so the other
// bytes of UTF-8 text pass unchanged.
#include <string>
#include <string_view>

namespace tv::text {

constexpr char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// Equal but for ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

// The first byte in lower case: a library's message placed after a colon.
std::string LowerFirst(std::string s);

}  // namespace tv::text
