#pragma once
// Binding request records for the gateway's JSON handlers.
#include <optional>
#include <string>
#include <string_view>

#include "lib/bind/bind.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::utils {

inline constexpr int kParamErrorCode = 10000;

// The detail of a failed binding: "参数验证失败: [ <error> ]".
std::string BindFailureDetail(std::string_view error);

// Decodes by method and media type and checks the binding rules. On false
// *reply holds the 10000 answer to send.
template <class R>
bool CheckParam(R& record, const tv::bind::Request& req, JsonReply* reply) {
  if (auto e = tv::bind::BindRequest(record, req)) {
    *reply = ResponseError(kParamErrorCode, BindFailureDetail(*e));
    return false;
  }
  return true;
}

// The whole body as JSON whatever the content type, then the validate
// rules. Returns the first error; writes no answer.
template <class R>
std::optional<std::string> CheckParamForRawHttp(R& record, std::string_view body) {
  return tv::bind::BindJsonBody(record, body);
}

}  // namespace tvpn::internal::utils
