/*
 * Live sessions come from the gateway over its client, not from the store. The list fetches them
 * all, filters them in memory and only then starts a store job, which is needed just for the
 * account names. Disconnect and reconnect differ only in the gateway function they hand to
 * CallGateway, which binds the token, awaits the call and answers.
 */
#include "tarnvale-admin-api/controller/vpn/session.h"

#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/vpn/session.h"
#include "tarnvale-admin-api/utils/gateway_client.h"

namespace tadmin::controller::vpn {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using model::vpn::Session;

// The session's own fields followed by the account name, written as one flat JSON object.
struct SessionRow {
  Session session;
  std::string AccountName;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    Session::Fields(v, r.session);
    v.Text("accountName", r.AccountName);
  }
};

struct OnlineInput {
  static constexpr const char* kTypeName = "GetOnlineSessionInput";
  std::string ip, accountId;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("ip", r.ip);
    v.Text("accountId", r.accountId);
  }
};

struct TokenInput {
  static constexpr const char* kTypeName = "SessionTokenInput";
  std::string token;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("token", r.token, {.binding = "required"});
  }
};

using GatewayCall = asio::awaitable<std::expected<bool, std::string>> (*)(std::string);

// The gateway's error text is passed on to the client as a parameter failure.
asio::awaitable<void> CallGateway(tv::http::Context& c, GatewayCall call) {
  TokenInput in;
  if (!kit::Bind(in, c)) co_return;
  auto r = co_await call(std::move(in.token));
  kit::Reply(c, r ? kit::Ok() : kit::ParamFail(r.error()));
}

}  // namespace

asio::awaitable<void> GetOnlineSession(tv::http::Context& c) {
  OnlineInput in;
  if (!kit::Bind(in, c)) co_return;
  auto rows = co_await utils::GetVpnOnlineSession();
  if (!rows) {
    kit::Reply(c, kit::ParamFail(rows.error()));
    co_return;
  }
  std::vector<Session> kept;
  for (Session& s : *rows) {
    // Rows without a valid account id are left out first, so the name lookup below gets only valid
    // ids.
    if (!kit::ValidId(s.AccountId)) continue;
    if (!in.accountId.empty() && s.AccountId != in.accountId) continue;
    if (!in.ip.empty() && s.Ip.find(in.ip) == std::string::npos) continue;
    kept.push_back(std::move(s));
  }
  kit::StoreJob job = [kept = std::move(kept)](tv::mongo::Copy& db) {
    std::vector<std::string> accounts;
    for (const Session& s : kept) accounts.push_back(s.AccountId);
    const kit::Names names = kit::Names::Read(db, tm::AccountTableName, accounts);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Session& s : kept) out.push_back(tv::record::ToJson(SessionRow{s, names.Of(s.AccountId)}));
    // Read in a statement of its own, since the order in which call arguments are evaluated is not
    // fixed and out is given away in the same call.
    const auto total = static_cast<int64_t>(out.size());
    return kit::Counted(total, std::move(out));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DisconnectSession(tv::http::Context& c) {
  co_await CallGateway(c, &utils::DisconnectVpnSession);
}

asio::awaitable<void> ReconnectSession(tv::http::Context& c) {
  co_await CallGateway(c, &utils::ReconnectVpnSession);
}

}  // namespace tadmin::controller::vpn
