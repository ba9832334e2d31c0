// The connection log and the login log through a database outage: kept,
// written in order once the store is back, and bounded.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/model/record_queue.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"

namespace tvpn::internal::model {
namespace {

namespace mongo = common::mongo;
using namespace tv::model::collections;
using tv::record::Time;
using testing::Docstore;

// Every document of a collection in the store's natural (insertion) order.
template <class R>
std::vector<R> All(const char* coll) {
  mongo::Doc filter;
  auto docs = mongo::FindAll(coll, filter.get());
  EXPECT_TRUE(docs) << docs.error().text;
  std::vector<R> out;
  if (docs)
    for (const auto& d : *docs) out.push_back(tv::record::FromBson<R>(d.get()));
  return out;
}

ActiveLog Record(std::string name, int64_t status, std::string info = {}) {
  return ActiveLog{.AccountName = std::move(name), .Status = status, .Info = std::move(info),
                   .CreateTime = Time::Now()};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class RecordQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    store_ = Docstore::Start(&why);
    if (!store_) GTEST_SKIP() << why;
    // One second per call while the store is away keeps the test short.
    store_->ConnectFresh(1);
  }
  std::unique_ptr<Docstore> store_;
};

TEST_F(RecordQueueTest, KeptThroughAnOutageAndWrittenInOrder) {
  WriteActiveLog(Record("before", ActiveStatusConnected));
  ASSERT_EQ(All<ActiveLog>(ActiveLogTableName).size(), 1u) << "written at once while the store answers";

  store_->Stop();
  ::testing::internal::CaptureStdout();
  // A tunnel that opens and ends during the outage, a login of the own
  // client, and a record the store refuses (text that is not UTF-8).
  WriteActiveLog(Record("dave", ActiveStatusConnected));
  AddLoginLog(LoginLog{.AccountName = "erin", .Success = true, .Method = "account", .CreateTime = Time::Now()});
  WriteActiveLog(Record("mallory", ActiveStatusRefused, "bad \xff text"));
  WriteActiveLog(Record("dave", ActiveStatusClosed, "用户主动断开连接"));
  WriteActiveLog(Record("before", ActiveStatusClosed));
  EXPECT_EQ(WaitingRecords(), 5u);
  EXPECT_FALSE(FlushRecords(std::chrono::seconds(3))) << "nothing is written while the store is away";
  std::string during = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(during, "\n"), 1u) << during;
  EXPECT_EQ(Count(during, "database unavailable: records kept until it is back: "), 1u) << during;

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(store_->StartAgain());
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(60))) << WaitingRecords() << " records still wait";
  std::string after = ::testing::internal::GetCapturedStdout();

  auto active = All<ActiveLog>(ActiveLogTableName);
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& r : active) seen.emplace_back(r.AccountName, r.Status);
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"before", ActiveStatusConnected}, {"dave", ActiveStatusConnected},
      {"dave", ActiveStatusClosed}, {"before", ActiveStatusClosed}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(active[2].Info, "用户主动断开连接");
  auto logins = All<LoginLog>(LoginLogTableName);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].AccountName, "erin");
  EXPECT_EQ(Count(after, "VPN_ActiveLog record of mallory not written: "), 1u) << after;
  EXPECT_EQ(Count(after, "database back: 4 kept records written, 0 dropped"), 1u) << after;

  WriteActiveLog(Record("after", ActiveStatusConnected));
  EXPECT_EQ(All<ActiveLog>(ActiveLogTableName).size(), 5u) << "written at once again";
}

TEST_F(RecordQueueTest, FullQueueGivesUpLoginRecordsFirstWithALine) {
  store_->Stop();
  ::testing::internal::CaptureStdout();
  WriteActiveLog(Record("t0", ActiveStatusConnected));  // finds the store away
  // Large login records reach the byte bound before the count.
  const std::string big(60 << 10, 'x');
  for (int i = 0; i < 300; ++i) WriteActiveLog(Record("big" + std::to_string(i), ActiveStatusRefused, big));
  EXPECT_LE(WaitingRecords(), kRecordQueueBytes / big.size() + 100);
  for (int i = 1; i <= 20; ++i) WriteActiveLog(Record("t" + std::to_string(i), ActiveStatusClosed));
  // A flood of small login records reaches the count.
  for (size_t i = 0; i < kRecordQueueLimit + 1500; ++i) WriteActiveLog(Record("flood", ActiveStatusRefused));
  EXPECT_LE(WaitingRecords(), kRecordQueueLimit + 100) << "the bound, and one batch being written";
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(Count(out, "record queue full (20000 records, 16 MiB): VPN_ActiveLog record of big0 made "), 1u)
      << out.substr(0, 2000);
  EXPECT_GE(Count(out, "dropped in this outage)"), 2u) << "one line at the first drop and one each 1000";
  EXPECT_LE(Count(out, "\n"), 30u) << "a flood of drops prints a line now and then, not one each";

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(store_->StartAgain());
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(240))) << WaitingRecords() << " records still wait";
  std::string after = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(after, "database back: "), 1u) << after;
  // Reading back 20000 records takes more than the outage's one second a
  // call on a loaded machine; the writer is idle now.
  store_->ConnectFresh();

  size_t tunnel = 0, flood = 0, big_kept = 0;
  std::string previous;
  for (const auto& r : All<ActiveLog>(ActiveLogTableName)) {
    if (r.Status != ActiveStatusRefused) {
      EXPECT_EQ(r.AccountName, "t" + std::to_string(tunnel)) << "tunnel records in order";
      ++tunnel;
    } else if (r.AccountName == "flood") {
      ++flood;
    } else {
      ++big_kept;
    }
  }
  EXPECT_EQ(tunnel, 21u) << "every tunnel record kept";
  EXPECT_EQ(big_kept, 0u) << "the oldest login records went first";
  EXPECT_GE(flood + tunnel, kRecordQueueLimit - 100);
  EXPECT_LE(flood + tunnel, kRecordQueueLimit + 100);
}

}  // namespace
}  // namespace tvpn::internal::model
