#include "tarnvale-vpn-server/internal/utils/response.h"

#include "lib/resp/envelope.h"

namespace tvpn::internal::utils {

const std::map<int, std::string>& ERR_MSG_MAP() { return tv::resp::CommonCodes(); }

JsonReply ResponseOk(const nlohmann::ordered_json& result) {
  return {200, tv::resp::kContentType, tv::resp::OkBody(result, tv::resp::NowMs())};
}
JsonReply ResponseError(int code, std::string_view detail) {
  return {200, tv::resp::kContentType, tv::resp::ErrorBody(ERR_MSG_MAP(), code, detail, tv::resp::NowMs())};
}
JsonReply ResponseOkForRawHttp(const nlohmann::ordered_json& result) {
  JsonReply r = ResponseOk(result);
  r.body += '\n';
  return r;
}
JsonReply ResponseErrorForRawHttp(int code, std::string_view detail) {
  JsonReply r = ResponseError(code, detail);
  r.body += '\n';
  return r;
}

}  // namespace tvpn::internal::utils
