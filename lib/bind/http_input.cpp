/*
 * Copies the four parts of an HTTP request that binding reads, and wraps an error text for the
 * answer.
 */
#include "lib/bind/http_input.h"

namespace tv::bind {

Request FromHttp(const tv::http::Request& req) {
  return {req.method, std::string(req.headers.Get("Content-Type")), req.query, req.body};
}

std::string FailureDetail(std::string_view error) { return "参数验证失败: [ " + std::string(error) + " ]"; }

}  // namespace tv::bind
