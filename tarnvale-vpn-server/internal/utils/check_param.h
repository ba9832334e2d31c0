#pragma once
// Binding request records for the gateway's JSON handlers.
#include <optional>
#include <string>
#include <string_view>

#include "lib/bind/bind.h"
#include "lib/bind/http_input.h"
#include "lib/http/router.h"
#include "lib/resp/codes.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::utils {

// Decodes by method and media type and checks the binding rules. On false
// the 10000 answer has been written.
template <class R>
bool CheckParam(R& record, tv::http::Context& c) {
  if (auto e = tv::bind::BindRequest(record, tv::bind::FromHttp(c.req))) {
    ResponseError(tv::resp::kCodeParam, tv::bind::FailureDetail(*e), c);
    return false;
  }
  return true;
}

// The whole body as JSON whatever the content type, then the validate
// rules. Returns the first error; writes no answer.
template <class R>
std::optional<std::string> CheckParamForRawHttp(R& record, const tv::http::Request& req) {
  return tv::bind::BindJsonBody(record, req.body);
}

}  // namespace tvpn::internal::utils
