/*
 * Builds the envelope text for success, error and counted answers and hands it to Write, which
 * fills the response; errors too go out with HTTP status 200, so callers must read the envelope.
 */
#include "tarnvale-admin-api/utils/response.h"

#include "lib/http/router.h"
#include "lib/resp/envelope.h"

namespace tadmin::utils {
namespace {

void Write(std::string body, tv::http::Context& c) {
  c.res.status = 200;
  c.res.headers.Set("Content-Type", tv::resp::kContentType);
  c.res.body = std::move(body);
}

}  // namespace

const std::map<int, std::string>& ERR_MSG_MAP() {
  // Built on the first call and then shared; the static makes concurrent first calls wait for it.
  static const std::map<int, std::string> codes = [] {
    auto m = tv::resp::CommonCodes();
    m.emplace(kCodeCloud, "云端返回错误");
    return m;
  }();
  return codes;
}

void ResponseOk(const nlohmann::ordered_json& result, tv::http::Context& c) {
  Write(tv::resp::OkBody(result, tv::resp::NowMs()), c);
}

void ResponseError(int code, std::string_view detail, tv::http::Context& c) {
  Write(tv::resp::ErrorBody(ERR_MSG_MAP(), code, detail, tv::resp::NowMs()), c);
}

void ResponseOkWithCount(int64_t total, const nlohmann::ordered_json& result, tv::http::Context& c) {
  Write(tv::resp::Envelope(true, tv::resp::kCodeOk, "OK", result, tv::resp::NowMs(), total), c);
}

}  // namespace tadmin::utils
