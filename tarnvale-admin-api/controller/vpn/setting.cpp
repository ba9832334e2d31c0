/*
 * Serves one settings document: the read takes the first match of an empty filter and blanks its
 * secrets before replying, so stored values stay untouched. The write is a read-then-merge: it
 * loads the document by id, fills the secrets that came empty from it, then sets banner, home page
 * and the complete certificate block. Both do their store work in a job passed to RunAndReply, and
 * both reach the secrets through the same helper.
 */
#include "tarnvale-admin-api/controller/vpn/setting.h"

#include <array>

#include "lib/model/collections.h"
#include "lib/model/setting.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::vpn {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using kit::Filter;

// The stored DNS-provider secrets and the account key.
std::array<std::string*, 4> Secrets(tm::LetsEncryptSetting& le) {
  // The pointers reach into le, which must outlive the array. The order is the pairing used by
  // SetSetting: index 2 is the Cfcloud token on both the sent and the stored side.
  return {&le.Dns.Aliyun.SecretKey, &le.Dns.Txcloud.SecretKey, &le.Dns.Cfcloud.AuthToken, &le.LegoUser.Key};
}

struct SetInput {
  static constexpr const char* kTypeName = "SetSettingInput";
  std::string id, banner, homePage;
  nlohmann::json letsEncryptRaw;
  tm::LetsEncryptSetting letsEncrypt;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("banner", r.banner);
    v.Text("homePage", r.homePage);
    v.Json("letsEncrypt", r.letsEncryptRaw);
  }
  std::optional<std::string> Decode() { return kit::ReadRaw("letsEncrypt", letsEncryptRaw, letsEncrypt); }
};

}  // namespace

asio::awaitable<void> GetSetting(tv::http::Context& c) {
  kit::StoreJob job = [](tv::mongo::Copy& db) -> kit::Answer {
    auto s = kit::FindOne<tm::Setting>(db, tm::SettingTableName, Filter());
    if (!s) return kit::StoreFail(s.error());
    for (std::string* secret : Secrets(s->LetsEncrypt)) secret->clear();
    return kit::Ok(tv::record::ToJson(*s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> SetSetting(tv::http::Context& c) {
  SetInput in;
  if (!kit::Bind(in, c)) co_return;
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  // The job owns id and in because it captures them by value. It is mutable since the merge writes
  // the kept secrets into in.
  kit::StoreJob job = [id = *id, in = std::move(in)](tv::mongo::Copy& db) mutable -> kit::Answer {
    auto stored = kit::FindOne<tm::Setting>(db, tm::SettingTableName, Filter().Id(id));
    if (!stored) return kit::StoreFail(stored.error());
    auto sent = Secrets(in.letsEncrypt);
    auto kept = Secrets(stored->LetsEncrypt);
    // With only a new Cfcloud token sent, indexes 0, 1 and 3 are copied from the store and index 2
    // is written as sent. This must come before the update, which replaces the block as a whole.
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i]->empty()) *sent[i] = *kept[i];
    kit::Set s;
    s.Text("banner", in.banner).Text("homePage", in.homePage).Doc("letsEncrypt", in.letsEncrypt);
    return kit::Done(kit::UpdateById(db, tm::SettingTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::vpn
