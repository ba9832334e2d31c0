#pragma once
#include <string>
#include <string_view>

namespace tv::http {

// The canonical form of a URL path: one leading "/", no empty, "." or ".."
// segments; a trailing "/" is kept. "" gives "/".
std::string CleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

// Decodes %XX escapes; fails on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out);

}  // namespace tv::http
