#pragma once
// The admin program's JSON answers: the shared envelope, its code table with
// the relay management service's code, and counted lists.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/resp/codes.h"

namespace tv::http {
class Context;
}

namespace tadmin::utils {

// The admin program's own code (the shared ones: lib/resp/codes.h).
inline constexpr int kCodeCloud = 50000;  // failures reported by the relay management service

// Response code to text: the codes both programs share plus 50000.
const std::map<int, std::string>& ERR_MSG_MAP();

// Status 200, the JSON content type, the envelope.
void ResponseOk(const nlohmann::ordered_json& result, tv::http::Context& c);
// The message is the code's text, ": " and the detail; result null.
void ResponseError(int code, std::string_view detail, tv::http::Context& c);
// A paged or counted list: the envelope with `total` (the count before paging).
void ResponseOkWithCount(int64_t total, const nlohmann::ordered_json& result, tv::http::Context& c);

}  // namespace tadmin::utils
