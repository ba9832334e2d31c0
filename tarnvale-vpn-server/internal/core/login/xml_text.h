#pragma once
// Text placed into the gateway's XML documents.
#include <string>
#include <string_view>

namespace tvpn::internal::core {

// Escapes the five XML special characters; control characters other than
// tab, line feed and carriage return are dropped (XML 1.0 cannot hold them).
inline std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') break;
        out += ch;
    }
  }
  return out;
}

}  // namespace tvpn::internal::core
