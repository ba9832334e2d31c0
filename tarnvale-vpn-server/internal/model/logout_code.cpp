/*
 * Turns a tunnel's logout code into its display text through a constant table that is built on
 * first use and only read afterwards.
 */
#include <map>

#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {
namespace {

const std::map<uint8_t, std::string>& LogoutCodeMap() {
  static const std::map<uint8_t, std::string> m = {
      {LogoutDropped, "用户掉线"},
      {LogoutClientLogout, "用户取消弹窗/客户端发起的logout"},
      {LogoutClientDisconnect, "用户/客户端主动断开"},
      {LogoutSessionExpired, "Session过期被踢下线"},
      {LogoutByAdmin, "账号被管理员踢下线"},
      {LogoutAccountDisabled, "账号过期被踢下线"},
      {LogoutIdle, "用户空闲链接超时"},
  };
  return m;
}

}  // namespace

std::string GetLogoutInfoByCode(uint8_t code) {
  const auto& m = LogoutCodeMap();
  auto it = m.find(code);
  // A code outside the table, such as 7, gives an empty string and not an error.
  return it == m.end() ? std::string() : it->second;
}

}  // namespace tvpn::internal::model
