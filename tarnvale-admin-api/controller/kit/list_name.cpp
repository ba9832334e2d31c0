// The names the console lists records by.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "lib/throttle/throttle.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::kit {
namespace {

// Nothing but white space, the ideographic space included; an empty text is blank.
bool Blank(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> NameRefusal(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (tv::throttle::NameTooLong(name)) return fmt::format("名称不能超过{}字节", tv::throttle::kMaxNameBytes);
  if (Blank(name)) return "名称不能为空";
  return std::nullopt;
}

bool NameAccepted(tv::http::Context& c, std::string_view name) {
  auto refusal = NameRefusal(name);
  if (refusal) Reply(c, ParamFail(*refusal));
  return !refusal;
}

}  // namespace tadmin::controller::kit
