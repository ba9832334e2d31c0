// The one envelope a handler writes.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include "lib/digest/password.h"
#include "lib/resp/envelope.h"
#include "tarnvale-admin-api/controller/kit/whole_list.h"

namespace tadmin::controller::kit {

Answer Ok(nlohmann::ordered_json result) { return Answer{.result = std::move(result)}; }

// The total is carried beside the rows and is not compared with their number, so one page of 20
// rows can report a total of 4000.
Answer Counted(int64_t total, nlohmann::ordered_json rows) {
  return Answer{.result = std::move(rows), .total = total};
}

Answer Fail(int code, std::string detail) { return Answer{.code = code, .detail = std::move(detail)}; }
Answer ParamFail(std::string detail) { return Fail(tv::resp::kCodeParam, std::move(detail)); }
Answer StoreFail(const StoreError& e) { return Fail(tv::resp::kCodeDatabase, e.text); }
Answer InvalidId() { return ParamFail(kInvalidId); }

// A hashing failure comes back as a finished error Answer that the caller can return as it stands.
std::expected<std::string, Answer> PasswordRecord(const std::string& password) {
  auto h = tv::digest::HashPassword(password);
  if (!h) return std::unexpected(Fail(tv::resp::kCodeDatabase, h.error()));
  return *h;
}

// The order of the tests decides the reply: an error code wins over whole, and whole wins over
// total.
void Reply(tv::http::Context& c, const Answer& a) {
  if (a.code != tv::resp::kCodeOk) return utils::ResponseError(a.code, a.detail, c);
  if (a.whole) {
    c.res.status = 200;
    c.res.headers.Set("Content-Type", tv::resp::kContentType);
    c.res.body.clear();
    // The stream is set in place of the cleared body; result and total are not looked at on this
    // path.
    c.res.stream = a.whole;
    return;
  }
  if (a.total) return utils::ResponseOkWithCount(*a.total, a.result, c);
  utils::ResponseOk(a.result, c);
}

}  // namespace tadmin::controller::kit
