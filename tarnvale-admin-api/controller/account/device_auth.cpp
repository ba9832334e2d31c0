#include "tarnvale-admin-api/controller/account/device_auth.h"

#include "lib/model/collections.h"
#include "lib/model/device.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::account {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;

struct ListInput {
  static constexpr const char* kTypeName = "GetDeviceAuthListInput";
  std::string accountName, deviceCode;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("accountName", r.accountName);
    v.Text("deviceCode", r.deviceCode);
    kit::PageParams(v, r.page);
  }
};

struct IdInput {
  static constexpr const char* kTypeName = "DeviceAuthIdInput";
  std::string id;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
  }
};

asio::awaitable<void> SetStatus(tv::http::Context& c, int64_t status) {
  IdInput in;
  if (!kit::Bind(in, c)) co_return;
  auto id = kit::ToId(in.id);
  if (!id) {
    kit::Reply(c, kit::InvalidId());
    co_return;
  }
  kit::Set s;
  s.Int("status", status);
  kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) -> kit::Answer {
    auto r = kit::UpdateById(db, tm::AccountDeviceAuthTableName, id, s);
    return r ? kit::Ok() : kit::StoreFail(r.error());
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace

asio::awaitable<void> GetDeviceAuthList(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::StoreJob job = [in = std::move(in)](tv::mongo::Copy& db) {
    kit::Filter f;
    f.PatternIfGiven("deviceCode", in.deviceCode);
    if (!in.accountName.empty())
      f.In("accountId", kit::IdsMatching(db, tm::AccountTableName, "name", in.accountName));
    return kit::PagedList(db, tm::AccountDeviceAuthTableName, f, in.page, {},
                          kit::RowsNamed(&tm::AccountDeviceAuth::AccountId, "accountName", tm::AccountTableName));
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

asio::awaitable<void> EnableAccountDeviceAuth(tv::http::Context& c) { return SetStatus(c, tm::kDeviceAllowed); }
asio::awaitable<void> DisableAccountDeviceAuth(tv::http::Context& c) { return SetStatus(c, tm::kDeviceBlocked); }

}  // namespace tadmin::controller::account
