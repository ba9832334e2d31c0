// The gateway's records through a database outage and a full disk: kept,
// written in order once the store takes writes again, and bounded.
#include <bson/bson.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/model/collections.h"
#include "tarnvale-vpn-server/internal/model/ip_map_store.h"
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
  EXPECT_EQ(Count(out, "record queue full (20000 records, 16 MiB): VPN_ActiveLog record of big0 made "), 1u)
      << out.substr(0, 2000);
  EXPECT_EQ(Count(out, "record queue full"), 1u) << "one line for the kind, the rest counted";
  EXPECT_LE(Count(out, "\n"), 3u) << out.substr(0, 2000);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(store_->StartAgain());
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(240))) << WaitingRecords() << " records still wait";
  std::string after = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(after, "database back: "), 1u) << after;
  EXPECT_EQ(Count(after, " dropped (VPN_ActiveLog "), 1u) << "the count of the kind: " << after;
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

// One of each record the gateway keeps, made while the store cannot take
// writes: a tunnel's record written at once, a login attempt's and the own
// client's login handed over, ten audited destinations, and the address
// map's insert, update and delete.
constexpr const char* kKeptIp = "198.51.100.10";
constexpr const char* kGoneMac = "02:00:00:00:00:09";

void PlantGoneAddress() {
  IpMap gone;
  gone.IpAddr = "198.51.100.9";
  gone.MacAddr = kGoneMac;
  AddIpMap(std::move(gone));
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(30)));
}

size_t MakeOneOfEach() {
  WriteActiveLog(Record("tunnel", ActiveStatusConnected));
  HandActiveLog(Record("refused", ActiveStatusRefused));
  AddLoginLog(LoginLog{.AccountName = "erin", .Success = true, .Method = "account", .CreateTime = Time::Now()});
  std::vector<tv::model::AccessLog> seen;
  for (int i = 1; i <= 10; ++i)
    seen.push_back({.AccountId = "65a1b2c3d4e5f60718293a4b", .Protocol = 17, .SrcIp = "198.51.100.2",
                    .DstIp = "203.0.113." + std::to_string(i), .DstPort = 53, .AccessProto = 1,
                    .CreateTime = Time::Now()});
  HandAccessLogs(std::move(seen));
  IpMap m;
  m.IpAddr = kKeptIp;
  m.MacAddr = "02:00:00:00:00:10";
  m.ClientName = "first";
  AddIpMap(std::move(m));
  UpdateIpMapByIpAddr(kKeptIp, {{"clientName", std::string("later")}});
  DeleteIpMapByMacAddr(kGoneMac);
  return 16;
}

void ExpectOneOfEach() {
  std::vector<std::string> active;
  for (const auto& r : All<ActiveLog>(ActiveLogTableName)) active.push_back(r.AccountName);
  EXPECT_EQ(active, (std::vector<std::string>{"tunnel", "refused"}));
  EXPECT_EQ(All<LoginLog>(LoginLogTableName).size(), 1u);
  std::set<std::string> destinations;
  for (const auto& r : All<tv::model::AccessLog>(AccessLogTableName)) destinations.insert(r.DstIp);
  EXPECT_EQ(destinations.size(), 10u) << "every destination reached meanwhile has its row";
  auto maps = All<IpMap>(IpMapTableName);
  ASSERT_EQ(maps.size(), 1u) << "the planted one deleted, the new one inserted";
  EXPECT_EQ(maps[0].IpAddr, kKeptIp);
  EXPECT_EQ(maps[0].ClientName, "later") << "the update after its insert";
}

TEST_F(RecordQueueTest, EveryKindThroughAStoreKill) {
  PlantGoneAddress();
  store_->Stop();
  ::testing::internal::CaptureStdout();
  const size_t made = MakeOneOfEach();
  EXPECT_EQ(WaitingRecords(), made);
  EXPECT_FALSE(FlushRecords(std::chrono::seconds(2)));
  ASSERT_TRUE(store_->StartAgain());
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(60))) << WaitingRecords() << " records still wait";
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "database back: 16 kept records written, 0 dropped"), 1u) << out;
  ExpectOneOfEach();
}

// Something else on the same disk.
bool WriteFiller(const std::filesystem::path& p, int64_t bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = bytes <= 0 || ::posix_fallocate(fd, 0, bytes) == 0;
  ::close(fd);
  return ok;
}

int64_t FreeBytes(const std::filesystem::path& p) {
  struct statvfs v {};
  return ::statvfs(p.c_str(), &v) == 0 ? static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize) : 0;
}

// The store on a 64 MiB tmpfs of the test's own mount namespace (needs root).
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and a tmpfs of its own";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here";
    disk_ = std::filesystem::temp_directory_path() / ("tv-records-full-" + std::to_string(getpid()));
    std::filesystem::create_directories(disk_);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0);
    mounted_ = true;
    std::filesystem::create_directory(disk_ / "db");
    std::string why;
    store_ = Docstore::Start(&why, (disk_ / "db").string());
    ASSERT_TRUE(store_) << why;
    store_->ConnectFresh(5);
  }
  void TearDown() override {
    store_.reset();
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!disk_.empty()) std::filesystem::remove_all(disk_, ec);
  }
  // Fills the disk until an insert is refused for lack of room, and again
  // once the store has given its reserve back.
  void Fill() {
    ASSERT_TRUE(WriteFiller(disk_ / "filler1", FreeBytes(disk_) - (int64_t{2} << 20)));
    const std::string blob(32 * 1024, 'x');
    for (int round = 0; round < 2; ++round) {
      bool refused = false;
      for (int i = 0; i < 2000 && !refused; ++i) {
        mongo::Doc d;
        BSON_APPEND_UTF8(d.get(), "b", blob.c_str());
        auto r = mongo::InsertOne("fill", d.get());
        if (!r) {
          ASSERT_TRUE(r.error().no_space) << r.error().text;
          refused = true;
        }
      }
      ASSERT_TRUE(refused) << "the disk never filled";
      // The reserve the store gave back is taken too.
      ASSERT_TRUE(WriteFiller(disk_ / ("filler-reserve" + std::to_string(round)), FreeBytes(disk_)));
    }
  }
  void Free() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(disk_))
      if (e.path().filename().string().starts_with("filler")) std::filesystem::remove(e.path(), ec);
  }

  std::filesystem::path disk_;
  bool mounted_ = false;
  std::unique_ptr<Docstore> store_;
};

TEST_F(FullDiskTest, EveryKindIsWrittenOnceTheDiskHasRoom) {
  PlantGoneAddress();
  Fill();
  ::testing::internal::CaptureStdout();
  const size_t made = MakeOneOfEach();
  EXPECT_FALSE(FlushRecords(std::chrono::seconds(3))) << "nothing is written while the disk is full";
  EXPECT_EQ(WaitingRecords(), made);
  EXPECT_TRUE(All<ActiveLog>(ActiveLogTableName).empty()) << "reads go on, the records wait";
  Free();
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(60))) << WaitingRecords() << " records still wait";
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "database unavailable: records kept until it is back: "), 1u) << out;
  EXPECT_EQ(Count(out, "not written"), 0u) << "a full disk gives up no record: " << out;
  EXPECT_EQ(Count(out, "database back: 16 kept records written, 0 dropped"), 1u) << out;
  ExpectOneOfEach();
}

}  // namespace
}  // namespace tvpn::internal::model
