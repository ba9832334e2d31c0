#include "tarnvale-vpn-server/internal/adminapi/session_api.h"

#include <string>

#include "tarnvale-vpn-server/internal/adminapi/online_row.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/utils/check_param.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::adminapi {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

struct SessionControl {
  static constexpr const char* kTypeName = "";
  std::string Token;

  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("Token", r.Token, {.json = "token", .binding = "required"});
  }
};

// The bound token, or none after the binding error was answered.
std::optional<std::string> BindToken(Context& c) {
  SessionControl param;
  if (!utils::CheckParam(param, c)) return std::nullopt;
  return param.Token;
}

}  // namespace

asio::awaitable<void> GetOnlineSession(Context& c) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& s : session::GetOnlineSession()) rows.push_back(OnlineRow(s));
  utils::ResponseOk(rows, c);
  co_return;
}

asio::awaitable<void> DisconnectSession(Context& c) {
  auto token = BindToken(c);
  if (!token) co_return;
  co_await session::CloseSess(*token, model::LogoutByAdmin);
  utils::ResponseOk(nullptr, c);
}

asio::awaitable<void> ReconnectSession(Context& c) {
  auto token = BindToken(c);
  if (!token) co_return;
  co_await session::CloseCSess(*token);
  utils::ResponseOk(nullptr, c);
}

}  // namespace tvpn::internal::adminapi
