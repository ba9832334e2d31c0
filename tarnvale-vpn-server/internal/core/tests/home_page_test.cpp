// GET "/" against a real docstore: the stored page with a line end, the
// same whole page for readers that come at once, an edited page at the next
// request, and 400 while there is no settings document.
#include <bson/bson.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "tarnvale-vpn-server/internal/core/tests/gateway_fixture.h"
#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"

namespace tvpn::internal::core {
namespace {

namespace mongo = common::mongo;
using tv::testkit::Curl;

class HomePageTest : public GatewayTest {
 protected:
  void SetUp() override {
    std::string why;
    store_ = model::testing::Docstore::Start(&why);
    if (!store_) GTEST_SKIP() << why;
    store_->ConnectFresh();
    StartGateway();
  }

  // Writes the settings document's page (the document made on first use).
  void SetPage(const std::string& page) {
    mongo::Doc filter, update, fields;
    bson_append_utf8(fields.get(), "homePage", -1, page.data(), static_cast<int>(page.size()));
    bson_append_document(update.get(), "$set", -1, fields.get());
    auto r = mongo::UpdateOne(tv::model::SettingTableName, filter.get(), update.get(), true);
    ASSERT_TRUE(r) << r.error().text;
  }

  tv::testkit::CurlResult Home(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-A", "Mozilla/5.0"});
    return Curl("GET", base + "/", extra);
  }

  std::unique_ptr<model::testing::Docstore> store_;
};

TEST_F(HomePageTest, AnswersTheStoredPageAsItChanges) {
  auto none = Home();
  EXPECT_EQ(none.status, 400) << "no settings document yet";
  EXPECT_EQ(none.Header("Connection"), "close");

  SetPage("<h1>one</h1>");
  auto one = Home();
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "<h1>one</h1>\n");
  EXPECT_EQ(one.Header("Server"), "Tarnvale");
  EXPECT_EQ(one.Header("Content-Type"), "text/html; charset=utf-8");
  const auto names = one.HeaderNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "X-Aggregate-Auth"), names.end());
  auto anyconnect = Curl("GET", base + "/", {"-A", "AnyConnect Linux 4.10", "-H", "Connection: close"});
  EXPECT_EQ(anyconnect.status, 400);

  // Readers that come together share the reads under way and each get the
  // whole page; the next edit is what the next reader gets.
  std::string big = "<h1>big</h1>";
  big.resize(1 << 20, 'b');
  SetPage(big);
  std::vector<std::future<tv::testkit::CurlResult>> readers;
  for (int i = 0; i < 16; ++i) readers.push_back(std::async(std::launch::async, [this] { return Home(); }));
  for (auto& f : readers) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size() + 1);
    EXPECT_TRUE(r.body == big + "\n") << "the page arrived changed";
  }
  SetPage("<h1>two</h1>");
  EXPECT_EQ(Home().body, "<h1>two</h1>\n");
  SetPage("");
  EXPECT_EQ(Home().body, "\n");
  SetPage("<h1>two</h1>");
  EXPECT_EQ(Home().body, "<h1>two</h1>\n") << "a page seen before is read again, not remembered";
}

}  // namespace
}  // namespace tvpn::internal::core
