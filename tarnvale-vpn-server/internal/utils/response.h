#pragma once
// The gateway's JSON answers: the envelope with its code table, written
// through the router's context or onto a plain answer.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tv::http {
class Context;
struct Response;
}  // namespace tv::http

namespace tvpn::internal::utils {

// Response code to text, filled once at start-up.
const std::map<int, std::string>& ERR_MSG_MAP();

// A finished answer: status 200, the JSON content type and the body.
struct JsonReply {
  int status = 200;
  std::string content_type;
  std::string body;
};
JsonReply OkReply(const nlohmann::ordered_json& result);
JsonReply ErrorReply(int code, std::string_view detail);

// The router forms write the object without a trailing newline.
void ResponseOk(const nlohmann::ordered_json& result, tv::http::Context& c);
void ResponseError(int code, std::string_view detail, tv::http::Context& c);
// The plain-answer forms set the content type themselves, status 200, and
// end the object with a newline.
void ResponseOkForRawHttp(const nlohmann::ordered_json& result, tv::http::Response& w);
void ResponseErrorForRawHttp(int code, std::string_view detail, tv::http::Response& w);

}  // namespace tvpn::internal::utils
