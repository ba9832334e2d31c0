// Names are stored in their Unicode lower case.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>

namespace tadmin::controller::kit {

// Decodes one code point at a time, lowers it with ICU's single-character mapping and encodes it
// again, so the result may differ from the input in byte length.
std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {  // not UTF-8: this byte alone
      out.push_back(static_cast<char>(std::tolower(s[start])));
      continue;
    }
    UChar32 lower = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool bad = false;
    // `bad` is set when the mapped code point cannot be written as UTF-8; the source bytes are
    // then copied unchanged.
    U8_APPEND(buf, len, U8_MAX_LENGTH, lower, bad);
    if (bad) out.append(text.substr(start, i - start));
    else out.append(reinterpret_cast<const char*>(buf), len);
  }
  return out;
}

}  // namespace tadmin::controller::kit
