/*
 * Answers a device query with one page of records: the bound input becomes a filter, a job
 * carrying that filter and the page reads the store, and the job's answer goes out as the reply.
 * Input that does not bind ends the request before any read.
 */
#include "tarnvale-admin-api/controller/device/device.h"

#include "lib/model/collections.h"
#include "lib/model/device.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::device {
namespace {

struct ListInput {
  static constexpr const char* kTypeName = "GetDeviceListInput";
  std::string hostname, os, deviceCode, lastLoginAccountId;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("hostname", r.hostname);
    v.Text("os", r.os);
    v.Text("deviceCode", r.deviceCode);
    v.Text("lastLoginAccountId", r.lastLoginAccountId);
    kit::PageParams(v, r.page);
  }
};

}  // namespace

boost::asio::awaitable<void> GetDeviceList(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Filter f;
  // Pattern sets its condition even for an empty text, so a device without a hostname field is not
  // listed at all; an empty Exact value sets none.
  f.Pattern("hostname", in.hostname).Exact("os", in.os).Exact("deviceCode", in.deviceCode);
  f.Exact("lastLoginAccountId", in.lastLoginAccountId);
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tv::model::DeviceTableName, f, page, {},
                          kit::RowsNamed(&tv::model::Device::LastLoginAccountId, "lastLoginAccountName",
                                         tv::model::AccountTableName));
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::device
