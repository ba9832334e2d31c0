#include "tarnvale-vpn-server/internal/adminapi/session_api.h"

#include <string>

#include "tarnvale-vpn-server/internal/adminapi/online_row.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/internal/utils/check_param.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::adminapi {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

constexpr uint8_t kLogoutByAdmin = 4;

struct SessionControl {
  static constexpr const char* kTypeName = "";
  std::string Token;

  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("Token", r.Token, {.json = "token", .binding = "required"});
  }
};

void Send(Context& c, utils::JsonReply reply) {
  c.res.status = reply.status;
  c.res.headers.Set("Content-Type", reply.content_type);
  c.res.body = std::move(reply.body);
}

// The bound token, or none after the binding error was answered.
std::optional<std::string> BindToken(Context& c) {
  tv::bind::Request req{c.req.method, std::string(c.req.headers.Get("Content-Type")), c.req.query, c.req.body};
  SessionControl param;
  utils::JsonReply refusal;
  if (!utils::CheckParam(param, req, &refusal)) {
    Send(c, std::move(refusal));
    return std::nullopt;
  }
  return param.Token;
}

}  // namespace

asio::awaitable<void> GetOnlineSession(Context& c) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& s : session::GetOnlineSession()) rows.push_back(OnlineRow(s));
  Send(c, utils::ResponseOk(rows));
  co_return;
}

asio::awaitable<void> DisconnectSession(Context& c) {
  auto token = BindToken(c);
  if (!token) co_return;
  co_await session::CloseSess(*token, kLogoutByAdmin);
  Send(c, utils::ResponseOk(nullptr));
}

asio::awaitable<void> ReconnectSession(Context& c) {
  auto token = BindToken(c);
  if (!token) co_return;
  co_await session::CloseCSess(*token);
  Send(c, utils::ResponseOk(nullptr));
}

}  // namespace tvpn::internal::adminapi
