/*
 * Forwards a request for an SMS code to the relay service and turns the outcome into the reply.
 * Nothing is stored here.
 */
#include "tarnvale-admin-api/controller/system/client.h"

#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/utils/relay_service_client.h"
#include "tarnvale-admin-api/utils/relay_control.h"

namespace tadmin::controller::system {
namespace {

struct SmsInput {
  static constexpr const char* kTypeName = "SendSMSCodeInput";
  std::string scene, phone;
  template <class V, class R>
  static void Params(V& v, R& r) {
    // Neither field is required, so an empty scene or phone is passed on for the service to judge.
    v.Text("scene", r.scene);
    v.Text("phone", r.phone);
  }
};

}  // namespace

boost::asio::awaitable<void> SendSMSCode(tv::http::Context& c) {
  SmsInput in;
  if (!kit::Bind(in, c)) co_return;
  // The product code comes from this program, not from the caller.
  nlohmann::json members = {{"productCode", utils::ProductCode()}, {"scene", in.scene}, {"phone", in.phone}};
  auto r = co_await utils::SendSmsCode(std::move(members));
  kit::Reply(c, r ? kit::Ok() : kit::ParamFail(r.error()));
}

}  // namespace tadmin::controller::system
