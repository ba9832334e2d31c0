#pragma once
// What the binding reads of an HTTP request, and the detail text both
// programs answer a failed binding with.
#include <string>
#include <string_view>

#include "lib/bind/bind.h"
#include "lib/http/message.h"

namespace tv::bind {

Request FromHttp(const tv::http::Request& req);

// "参数验证失败: [ <error> ]".
std::string FailureDetail(std::string_view error);

}  // namespace tv::bind
