// Ids and id lists as the console sends them.
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::kit {

bool ValidId(std::string_view text) { return tv::record::IsObjectIdHex(text); }

std::optional<ObjectId> ToId(std::string_view text) { return ObjectId::FromHex(text); }

// Parts that are not ids are dropped silently, empty ones included; order and duplicates stay.
std::vector<ObjectId> IdList(std::string_view text) {
  std::vector<ObjectId> out;
  for (;;) {
    // Without a comma this is npos, and substr then takes the rest.
    size_t comma = text.find(',');
    if (auto id = ToId(text.substr(0, comma))) out.push_back(*id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// On nullopt the error reply is already written, so the caller just returns.
std::optional<ObjectId> IdOrRefuse(tv::http::Context& c, std::string_view text) {
  auto id = ToId(text);
  if (!id) Reply(c, InvalidId());
  return id;
}

// Going through ObjectId gives the refs one spelling.
std::vector<std::string> RefList(std::string_view text) {
  std::vector<std::string> out;
  for (const ObjectId& id : IdList(text)) out.push_back(id.Hex());
  return out;
}

}  // namespace tadmin::controller::kit
