/*
 * Wraps a binding error in the fixed failure text and copies a router request into the binder's
 * input form.
 */
#include "tarnvale-vpn-server/internal/utils/check_param.h"

namespace tvpn::internal::utils {

std::string BindFailureDetail(std::string_view error) {
  return "参数验证失败: [ " + std::string(error) + " ]";
}

tv::bind::Request BindInput(const tv::http::Request& req) {
  return {req.method, std::string(req.headers.Get("Content-Type")), req.query, req.body};
}

}  // namespace tvpn::internal::utils
