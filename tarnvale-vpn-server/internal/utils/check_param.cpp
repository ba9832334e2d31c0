#include "tarnvale-vpn-server/internal/utils/check_param.h"

namespace tvpn::internal::utils {

std::string BindFailureDetail(std::string_view error) {
  return "参数验证失败: [ " + std::string(error) + " ]";
}

}  // namespace tvpn::internal::utils
