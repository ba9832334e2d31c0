/*
 * Normalizes, encodes and decodes URL paths. CleanPath takes "%2e" as plain text, so escapes count
 * as dots only if decoded beforehand.
 */
#include "lib/http/clean_path.h"

#include <vector>

#include "lib/text/hex.h"
#include "lib/text/percent.h"

namespace tv::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to drop: "/a/../../b" gives "/b".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  // Looks at the input's last character, so "/a/b/.." gives "/a" without a slash.
  if (path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) { return tv::text::PercentEncode(path, tv::text::PercentSet::kPath); }

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape cut off by the end counts as malformed; out then keeps what was decoded before it.
    int hi = i + 1 < in.size() ? tv::text::HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? tv::text::HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace tv::http
