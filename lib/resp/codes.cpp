/*
 * Builds the shared code-to-text table once, on the first call, and returns the same map by
 * reference afterwards.
 */
#include "lib/resp/codes.h"

namespace tv::resp {

const std::map<int, std::string>& CommonCodes() {
  static const std::map<int, std::string> codes = {
      {kCodeOk, "OK"},           {kCodeParam, "参数错误"},         {kCodeDatabase, "数据库错误"},
      {kCodeNoAccess, "没有访问权限"}, {kCodeUnauthorized, "未授权操作"}, {kCodeLoginFailed, "登录失败"},
  };
  return codes;
}

}  // namespace tv::resp
