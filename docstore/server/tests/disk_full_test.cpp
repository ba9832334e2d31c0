// A full disk through the real server, on a 64 MiB tmpfs of the test's own
// mount namespace (needs root): the failing write answers OutOfDiskSpace
// with one line, reads go on, deletes and a drop run on the reserve the
// server gives back, inserts work again without a restart, the reserve
// returns once the disk has room, the log stays bounded and is gone after a
// clean stop, and a restart finds every acknowledged document.
#include "docstore/server/tests/mongo_test_client.h"
#include "docstore/storage/disk_reserve.h"
#include "docstore/storage/document_store.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace docstore::testing {
namespace {

namespace fs = std::filesystem;
using tv::testkit::DocstoreOptions;
using tv::testkit::DocstoreProcess;

int64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Something else on the same disk, written here.
bool WriteFiller(const fs::path& p, int64_t bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::posix_fallocate(fd, 0, bytes) == 0;
  ::close(fd);
  return ok;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and a tmpfs of its own";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace here";
    }
    disk_ = fs::temp_directory_path() / ("tv-docstore-full-" + std::to_string(getpid()));
    fs::create_directories(disk_);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0);
    mounted_ = true;
    fs::create_directory(disk_ / "db");
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!disk_.empty()) fs::remove_all(disk_, ec);
  }
  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, DeletesRunOnAFullDiskAndWritesComeBack) {
  const fs::path db = disk_ / "db", wal = db / "docstore.sqlite3-wal", reserve = db / "docstore.reserve";
  ASSERT_TRUE(WriteFiller(disk_ / "filler", int64_t{16} << 20));
  auto server = DocstoreProcess::Start(DocstoreOptions{"", "", db.string()});
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(SizeOf(reserve), storage::kReserveBytes);
  auto client = std::make_unique<TestClient>((*server)->Url());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->InsertOne("tarnvale", "second", R"({"i": 1})").ok);

  // Fill: one document per insert, so that each acknowledgement is exact.
  const std::string blob(32 * 1024, 'x');
  std::set<int> acknowledged;
  CommandResult refused;
  int64_t largest_log = 0;
  for (int i = 0; i < 10000; ++i) {
    auto r = client->InsertOne("tarnvale", "fill", R"({"_id": )" + std::to_string(i) + R"(, "b": ")" + blob + R"("})");
    if (!r.ok) {
      refused = std::move(r);
      break;
    }
    acknowledged.insert(i);
    largest_log = std::max(largest_log, SizeOf(wal));
  }
  ASSERT_FALSE(refused.ok) << "the disk never filled";
  EXPECT_EQ(refused.code, 14031u) << refused.message;
  EXPECT_GT(acknowledged.size(), 500u);
  EXPECT_LE(largest_log, storage::kWalLimit + (int64_t{1} << 20)) << "the log stays near its limit";
  EXPECT_EQ(SizeOf(reserve), -1) << "the reserve is given back";
  EXPECT_EQ(Occurrences((*server)->Output(), "is full"), 1u) << (*server)->Output();

  // Reads are served; deletes and a drop run.
  const int n = static_cast<int>(acknowledged.size());
  EXPECT_EQ(client->Count("tarnvale", "fill", "{}"), n);
  EXPECT_EQ(client->Find("tarnvale", "fill", R"({"_id": 1})", R"({"projection": {"b": 0}})").size(), 1u);
  auto one = client->Command("tarnvale", R"({"delete": "fill", "deletes": [{"q": {"_id": 0}, "limit": 1}]})");
  ASSERT_TRUE(one.ok) << one.message;
  auto many = client->Command("tarnvale", R"({"delete": "fill", "deletes": [{"q": {"_id": {"$lt": )" +
                                             std::to_string(n / 2) + R"(}}, "limit": 0}]})");
  ASSERT_TRUE(many.ok) << many.message;
  auto drop = client->Command("tarnvale", R"({"drop": "second"})");
  ASSERT_TRUE(drop.ok) << drop.message;
  for (int i = 0; i < n / 2; ++i) acknowledged.erase(i);

  // Inserts work again, into the room the deletes made.
  for (int i = 0; i < 40; ++i) {
    auto r = client->InsertOne("tarnvale", "fill", R"({"_id": )" + std::to_string(100000 + i) + R"(, "b": ")" + blob + R"("})");
    ASSERT_TRUE(r.ok) << "insert " << i << " after the deletes: " << r.message;
    acknowledged.insert(100000 + i);
  }
  // Room on the disk again: the next commit takes the reserve back.
  fs::remove(disk_ / "filler");
  ASSERT_TRUE(client->InsertOne("tarnvale", "fill", R"({"_id": 200000})").ok);
  acknowledged.insert(200000);
  EXPECT_EQ(SizeOf(reserve), storage::kReserveBytes);
  EXPECT_NE((*server)->Output().find("has room again"), std::string::npos) << (*server)->Output();

  client.reset();
  (*server)->Stop();
  EXPECT_LE(SizeOf(wal), 0) << "a clean stop leaves no log";
  ASSERT_TRUE((*server)->Restart());
  TestClient after((*server)->Url());
  std::set<int> found;
  for (const auto& doc : after.Find("tarnvale", "fill", "{}", R"({"projection": {"b": 0}})")) {
    found.insert(std::stoi(doc.substr(doc.find(':') + 1)));
  }
  EXPECT_EQ(found, acknowledged);
  EXPECT_EQ(after.Count("tarnvale", "second", "{}"), 0);
}

}  // namespace
}  // namespace docstore::testing
