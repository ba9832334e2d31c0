/*
 * Builds a JSON answer in two steps: OkReply or ErrorReply puts the result or the code into the
 * envelope with the current time, then Write moves it onto the response. Errors keep HTTP status
 * 200, so a client must read the code in the body. The router and raw forms differ only in the
 * final newline.
 */
#include "tarnvale-vpn-server/internal/utils/response.h"

#include "lib/http/router.h"
#include "lib/resp/envelope.h"

namespace tvpn::internal::utils {
namespace {

// Assigns the body and does not append, so anything put there earlier is replaced.
void Write(const JsonReply& r, tv::http::Response& w, bool newline) {
  w.status = r.status;
  w.headers.Set("Content-Type", r.content_type);
  w.body = r.body;
  if (newline) w.body += '\n';
}

}  // namespace

const std::map<int, std::string>& ERR_MSG_MAP() { return tv::resp::CommonCodes(); }

JsonReply OkReply(const nlohmann::ordered_json& result) {
  return {200, tv::resp::kContentType, tv::resp::OkBody(result, tv::resp::NowMs())};
}
JsonReply ErrorReply(int code, std::string_view detail) {
  return {200, tv::resp::kContentType, tv::resp::ErrorBody(ERR_MSG_MAP(), code, detail, tv::resp::NowMs())};
}

void ResponseOk(const nlohmann::ordered_json& result, tv::http::Context& c) { Write(OkReply(result), c.res, false); }
void ResponseError(int code, std::string_view detail, tv::http::Context& c) {
  Write(ErrorReply(code, detail), c.res, false);
}
void ResponseOkForRawHttp(const nlohmann::ordered_json& result, tv::http::Response& w) {
  Write(OkReply(result), w, true);
}
void ResponseErrorForRawHttp(int code, std::string_view detail, tv::http::Response& w) {
  Write(ErrorReply(code, detail), w, true);
}

}  // namespace tvpn::internal::utils
