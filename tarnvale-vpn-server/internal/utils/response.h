#pragma once
// The gateway's JSON answers: the envelope with its code table.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvpn::internal::utils {

// Response code to text, filled once at start-up.
const std::map<int, std::string>& ERR_MSG_MAP();

// A finished answer: status 200, the JSON content type and the body.
struct JsonReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The framework forms write the object without a trailing newline.
JsonReply ResponseOk(const nlohmann::ordered_json& result);
JsonReply ResponseError(int code, std::string_view detail);
// The raw-writer forms end the object with a newline.
JsonReply ResponseOkForRawHttp(const nlohmann::ordered_json& result);
JsonReply ResponseErrorForRawHttp(int code, std::string_view detail);

}  // namespace tvpn::internal::utils
