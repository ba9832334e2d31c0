/*
 * Lists the address allocations, sets the keep flag on one, or deletes one. Each handler builds a
 * StoreJob and leaves running and answering it to the kit; the two changes address a single record
 * by its object id, which is checked before the store is used.
 */
#include "tarnvale-admin-api/controller/vpn/ip_map.h"

#include "lib/model/collections.h"
#include "lib/model/ip_map.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::vpn {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using kit::Filter;

struct ListInput {
  static constexpr const char* kTypeName = "GetIpMapInput";
  std::string ipAddr, accountId;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("ipAddr", r.ipAddr);
    v.Text("accountId", r.accountId);
    kit::PageParams(v, r.page);
  }
};

struct KeepInput {
  static constexpr const char* kTypeName = "UpdateIpMapKeepInput";
  std::string id;
  bool keep = false;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Bool("keep", r.keep);
  }
};

}  // namespace

asio::awaitable<void> GetIpMap(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  f.Pattern("ipAddr", in.ipAddr).Exact("accountId", in.accountId);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    // The empty sort replaces the default order of PagedList, which would put the newest first.
    return kit::PagedList(db, tm::IpMapTableName, f, page, {.sort = {}},
                          kit::RowsNamed(&tm::IpMap::AccountId, "accountName", tm::AccountTableName));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdateIpMapKeepStatus(tv::http::Context& c) {
  KeepInput in;
  if (!kit::Bind(in, c)) co_return;
  // On a bad id the refusal is already sent, so the handler only has to end.
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // The flag is written whichever way it is, so the same request both sets and clears it.
  s.Bool("keep", in.keep).KeepUpdateTime();
  kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) {
    return kit::Done(kit::UpdateById(db, tm::IpMapTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteIpMap(tv::http::Context& c) {
  // The job holds its own copy of the id, because it may run after the reference passed here has
  // ended.
  const kit::JobFor make = [](const kit::ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) { return kit::Done(kit::DeleteById(db, tm::IpMapTableName, id)); };
  };
  co_await kit::RunForId(c, make);
}

}  // namespace tadmin::controller::vpn
