// The database session's start-up ping.
#include <gtest/gtest.h>

#include "lib/testkit/slapd_process.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"

namespace tvpn::internal::model {
namespace {

namespace mongo = common::mongo;
using testing::Docstore;

TEST(SessionConnect, FailureTextHoldsNoUrlOrPassword) {
  std::string why;
  auto store = Docstore::Start(&why);
  if (!store) GTEST_SKIP() << why;
  // Holds no character that needs percent-encoding, so one search covers its plain and URL
  // spelling.
  const std::string wrong_pw = "Wr0ng-Pa55word";
  int dead_port = tv::testkit::FreeLoopbackPort();
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"refused credentials", store->Url("tarnvale", wrong_pw)},
      {"nobody listening", "mongodb://tv-user:" + wrong_pw + "@127.0.0.1:" + std::to_string(dead_port) + "/tarnvale"},
  };
  for (const auto& c : cases) {
    auto r = mongo::Connect({c.url, "tarnvale", 1, 50});
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(r.error().empty()) << c.what;
    EXPECT_EQ(r.error().find(wrong_pw), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().find("mongodb://"), std::string::npos) << c.what << ": " << r.error();
  }
  EXPECT_TRUE(mongo::Connect({store->Url("tarnvale"), "tarnvale", 30, 50}));
}

}  // namespace
}  // namespace tvpn::internal::model
