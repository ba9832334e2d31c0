#pragma once
// Binding console requests into request records (lib/bind): GET from the
// query string, other methods by their content type. Query keys that no
// field declares (the console's "_t") are ignored.
#include "lib/bind/bind.h"
#include "lib/bind/http_input.h"
#include "lib/http/router.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::utils {

// Decodes and checks the binding rules. On false the 10000 answer has been
// written and the handler returns.
template <class R>
bool CheckParam(R& record, tv::http::Context& c) {
  if (auto e = tv::bind::BindRequest(record, tv::bind::FromHttp(c.req))) {
    ResponseError(tv::resp::kCodeParam, tv::bind::FailureDetail(*e), c);
    return false;
  }
  return true;
}

}  // namespace tadmin::utils
