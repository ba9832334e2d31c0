// The portal's categories and applications for the own client.
#include <string>
#include <vector>

#include <boost/url/parse_query.hpp>
#include <nlohmann/json.hpp>

#include "lib/async/pools.h"
#include "lib/resp/codes.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_api.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_request.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

// The lists are for enabled accounts on enabled devices only, as the
// heartbeat is; true when the caller may go on.
asio::awaitable<bool> AdmitPortalCaller(Context& c) {
  if (AnswerPreflight(c)) co_return false;
  co_return (co_await AdmitTokenCaller(c)).has_value();
}

// An empty list answers null, not [].
template <class R>
nlohmann::ordered_json Rows(const std::vector<R>& list) {
  if (list.empty()) return nullptr;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const R& r : list) rows.push_back(tv::record::ToJson(r));
  return rows;
}

// The first value of a query parameter, decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  auto params = boost::urls::parse_query(query);
  if (!params) return {};
  const boost::urls::encoding_opts plus_is_space(true);
  for (auto p : *params)
    if (p.key.decode(plus_is_space) == name) return p.has_value ? p.value.decode(plus_is_space) : std::string();
  return {};
}

}  // namespace

asio::awaitable<void> GetCategoryList(Context& c) {
  if (!co_await AdmitPortalCaller(c)) co_return;
  auto job = [] { return model::GetCategoryList(); };
  auto list = co_await tv::async::StorePool().RunBlocking(job);
  if (!list) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeDatabase, list.error().text, c.res);
    co_return;
  }
  utils::ResponseOkForRawHttp(Rows(*list), c.res);
}

asio::awaitable<void> GetApplicationList(Context& c) {
  if (!co_await AdmitPortalCaller(c)) co_return;
  auto job = [id = QueryValue(c.req.query, "categoryId")] { return model::GetApplicationListByCategoryId(id); };
  auto list = co_await tv::async::StorePool().RunBlocking(job);
  if (!list) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeDatabase, list.error().text, c.res);
    co_return;
  }
  utils::ResponseOkForRawHttp(Rows(*list), c.res);
}

}  // namespace tvpn::internal::core
