// JSON forms of the shared records and the logout-code table.
#include <gtest/gtest.h>

#include "lib/model/device.h"
#include "lib/model/portal.h"
#include "lib/model/setting.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {
namespace {

using tv::model::Application;
using tv::model::LoginLog;
using tv::model::Registration;
using tv::model::Setting;
using tv::record::ObjectId;

TEST(RecordJson, KeysAsClientsSeeThem) {
  LoginLog log;
  log.Id = *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");
  EXPECT_EQ(tv::record::ToJson(log).begin().key(), "_id");  // the one record that keeps "_id"

  Application app;
  app.Security.WatermarkEnable = true;
  auto aj = tv::record::ToJson(app);
  EXPECT_FALSE(aj.contains("id"));  // empty identifier left out
  EXPECT_EQ(aj["securityPolicy"]["watermarkEnable"], true);
  EXPECT_FALSE(aj["securityPolicy"].contains("watermarkenable"));
  // and the console's JSON reads back under the same key
  Application back;
  std::string err;
  ASSERT_TRUE(tv::record::FromJson(nlohmann::json::parse(R"({"securityPolicy":{"watermarkEnable":true},"sort":4})"),
                                   back, &err))
      << err;
  EXPECT_TRUE(back.Security.WatermarkEnable);
  EXPECT_EQ(back.Sort, 4);

  Setting s;
  s.LetsEncrypt.LegoUser.Key = "\x01\x02\x03";
  s.LetsEncrypt.Dns.Txcloud.SecretKey = "k";
  auto sj = tv::record::ToJson(s);
  const auto& le = sj["letsEncrypt"];
  EXPECT_TRUE(le["legoUserData"]["registration"].is_null());  // absent record
  EXPECT_EQ(le["legoUserData"]["key"], "AQID");               // standard Base64
  EXPECT_EQ(le["dnsProvider"]["txcloud"]["secretKey"], "k");
  EXPECT_EQ(sj["createTime"], "0001-01-01T00:00:00Z");

  s.LetsEncrypt.LegoUser.Registration_ = Registration{};
  s.LetsEncrypt.LegoUser.Registration_->Body.Status = "valid";
  s.LetsEncrypt.LegoUser.Registration_->Body.TermsOfServiceAgreed = true;
  auto reg = tv::record::ToJson(s)["letsEncrypt"]["legoUserData"]["registration"];
  // empty members of the body and "uri" are left out
  EXPECT_EQ(reg.dump(), R"({"body":{"status":"valid","termsOfServiceAgreed":true}})");
}

TEST(LogoutCodes, Table) {
  struct Case {
    uint8_t code;
    const char* text;
  } cases[] = {
      {0, "用户掉线"},
      {1, "用户取消弹窗/客户端发起的logout"},
      {2, "用户/客户端主动断开"},
      {3, "Session过期被踢下线"},
      {4, "账号被管理员踢下线"},
      {5, "账号过期被踢下线"},
      {6, "用户空闲链接超时"},
      {7, ""},
      {255, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLogoutInfoByCode(c.code), c.text) << int(c.code);
}

}  // namespace
}  // namespace tvpn::internal::model
