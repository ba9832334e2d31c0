/*
 * The mappings live at a remote service, so these handlers touch no store: they bind the request,
 * call the service client and translate its result into a reply. The three changes end in
 * ReplyAfterRefresh, which reloads the running configuration only once the service has accepted
 * the change. Creation and update share one set of members, to which each adds the one that places
 * it: the product code for a new mapping, the id for an existing one.
 */
#include "tarnvale-admin-api/controller/system/zel_proxy.h"

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/utils/relay_service_client.h"
#include "tarnvale-admin-api/utils/relay_control.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;

struct ListInput {
  static constexpr const char* kTypeName = "GetZelProxyListInput";
  std::string name, desc;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    v.Text("desc", r.desc);
  }
};

// The members create and change share; the change adds "id".
struct MappingInput {
  std::string id, name, localIp, type, desc, code;
  int64_t localPort = 0, weight = 0;
  // Binding keeps the JSON value as it was sent; Decode then reads it into expireTime and returns
  // a message when it cannot.
  nlohmann::json expireTimeRaw;
  kit::Time expireTime;  // the zero time when none was sent
  template <class V, class R>
  static void Common(V& v, R& r) {
    v.Text("name", r.name, {.binding = "required"});
    v.Text("localIp", r.localIp, {.binding = "required"});
    v.Int("localPort", r.localPort, {.binding = "required"});
    v.Int("weight", r.weight, {.binding = "required"});
    v.Json("expireTime", r.expireTimeRaw);
    v.Text("type", r.type, {.binding = "required"});
    v.Text("desc", r.desc);
    v.Text("code", r.code, {.binding = "required"});
  }
  std::optional<std::string> Decode() { return kit::ReadRaw("expireTime", expireTimeRaw, expireTime); }
  // Leaves out id even when it is set: an update has to add it, and a creation has to add
  // productCode.
  nlohmann::json Members() const {
    return {{"code", code},           {"desc", desc},   {"expireTime", tv::record::FormatTime(expireTime)},
            {"localIp", localIp},     {"localPort", localPort}, {"name", name},
            {"type", type},           {"weight", weight}};
  }
};
struct CreateInput : MappingInput {
  static constexpr const char* kTypeName = "CreateZelProxyInput";
  template <class V, class R>
  static void Params(V& v, R& r) {
    Common(v, r);
  }
};
struct UpdateInput : MappingInput {
  static constexpr const char* kTypeName = "UpdateZelProxyInput";
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    Common(v, r);
  }
};

struct DeleteInput {
  static constexpr const char* kTypeName = "DeleteZelProxyInput";
  std::string ids, code;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("ids", r.ids, {.binding = "required"});
    v.Text("code", r.code, {.binding = "required"});
  }
};

// Splits at every comma and keeps empty entries: "7,,12" gives "7", "" and "12", and an empty text
// gives one empty entry, so the result is never empty.
std::vector<std::string> SplitAll(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    auto comma = text.find(',', from);
    // For the last entry comma is npos, which makes the length huge, and substr stops at the end
    // of the text. With "7,12" the first turn takes one character from 0, the second everything
    // from 2.
    out.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// The change went through at the service: the tunnel follows it.
asio::awaitable<void> ReplyAfterRefresh(tv::http::Context& c, const std::expected<void, std::string>& change) {
  if (!change) {
    kit::Reply(c, kit::Fail(utils::kCodeCloud, change.error()));
    co_return;
  }
  // By now the service has stored the change. A failed reload is answered as a failure, but the
  // change is not undone.
  auto r = co_await utils::ReloadZelConfig();
  kit::Reply(c, r ? kit::Ok() : kit::Fail(utils::kCodeCloud, r.error()));
}

}  // namespace

asio::awaitable<void> GetZelProxyList(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  auto rows = co_await utils::GetZelProxyList(utils::ProductCode(), in.name, in.desc);
  if (!rows) {
    kit::Reply(c, kit::Fail(utils::kCodeCloud, rows.error()));
    co_return;
  }
  // Started as an array so that no rows gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(tv::record::ToJson(r));
  kit::Reply(c, kit::Ok(std::move(out)));
}

asio::awaitable<void> CreateZelProxy(tv::http::Context& c) {
  CreateInput in;
  if (!kit::Bind(in, c)) co_return;
  auto members = in.Members();
  members["productCode"] = utils::ProductCode();
  auto r = co_await utils::CreateZelProxy(std::move(members));
  co_await ReplyAfterRefresh(c, r);
}

asio::awaitable<void> UpdateZelProxy(tv::http::Context& c) {
  UpdateInput in;
  if (!kit::Bind(in, c)) co_return;
  auto members = in.Members();
  members["id"] = in.id;
  auto r = co_await utils::UpdateZelProxy(std::move(members));
  co_await ReplyAfterRefresh(c, r);
}

asio::awaitable<void> DeleteZelProxy(tv::http::Context& c) {
  DeleteInput in;
  if (!kit::Bind(in, c)) co_return;
  auto r = co_await utils::DeleteZelProxy(SplitAll(in.ids), in.code);
  co_await ReplyAfterRefresh(c, r);
}

}  // namespace tadmin::controller::system
