// Whole lists (no page size) are streamed from the store a batch at a time:
// the text is the one a counted page builds whole, the program holds a batch
// rather than the collection, and only so many stream at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <bson/bson.h>
#include <fmt/format.h>

#include "lib/osutil/memory_release.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/kit/whole_list.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::kit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tests::console_env::ConsoleEnv;

constexpr const char* kColl = "T_Row";

struct Row {
  ObjectId Id;
  std::string Name, Note;
  int64_t Seq = 0;
  Time CreateTime;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("note", r.Note);
    v.Int("seq", r.Seq);
    v.Date("createTime", r.CreateTime);
  }
};

struct ListInput {
  static constexpr const char* kTypeName = "ListInput";
  std::string name;
  Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    PageParams(v, r.page);
  }
};

asio::awaitable<void> ListRows(tv::http::Context& c) {
  ListInput in;
  if (!Bind(in, c)) co_return;
  Filter f;
  f.Pattern("name", in.name);
  StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return PagedList(db, kColl, f, page, {.sort = {{"seq", 1}}}, RowsOf<Row>());
  };
  co_await RunAndReply(c, job);
}

const router::RouteTable& Table() {
  static const router::RouteTable t = {.groups = {{"/api/v1/t", {{"GET", "/rows", ListRows}}}}};
  return t;
}

void Fill(int from, int to, const std::string& note) {
  std::vector<tv::mongo::Doc> docs;
  for (int i = from; i < to; ++i) {
    const std::string name = fmt::format("row-{:07}", i);
    docs.emplace_back(BCON_NEW("name", BCON_UTF8(name.c_str()), "note", BCON_UTF8(note.c_str()), "seq",
                               BCON_INT64(i), "createTime", BCON_DATE_TIME(1709254800000 + i)));
    if (docs.size() == 5000 || i + 1 == to) {
      auto r = tv::mongo::InsertMany(kColl, docs);
      ASSERT_TRUE(r) << r.error().text;
      docs.clear();
    }
  }
}

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The answer without its time stamp, the one part that differs between two
// answers of the same rows.
std::string Untimed(const std::string& body) {
  return std::regex_replace(body, std::regex(",\"timestamp\":[0-9]+"), ",\"timestamp\":0");
}

// As the program's start does, before any thread: the pool's threads share
// a few arenas.
const bool kArenasBound = (tv::osutil::BoundArenas(), true);

class WholeListTest : public ::testing::Test {
 protected:

  std::string Url(const std::string& query) const { return env.Base() + "/api/v1/t/rows?" + query; }
  std::string TokenHeader() const { return std::string("X-Access-Token: ") + config::ProjName + " " + token; }
  tv::testkit::CurlResult Get(const std::string& query) {
    return tv::testkit::Curl("GET", Url(query), {"-H", TokenHeader()});
  }

  ConsoleEnv env{&Table()};
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
};

// Over several batches, with text the envelope escapes (<, >, &, invalid
// UTF-8), the streamed answer is, time stamp aside, byte for byte the one
// built whole for a page that holds every row, and it is sent chunked.
TEST_F(WholeListTest, SameTextAsACountedPage) {
  const int rows = static_cast<int>(kWholeBatch) * 2 + 17;
  Fill(0, rows, "<b>&amp; 汉字 \"quoted\" \\ \u2028");
  struct Case {
    std::string filter;
    int expect;
  } cases[] = {{"", rows}, {"name=row-00000%5B0-4%5D", 50}, {"name=none", 0}};
  for (const auto& c : cases) {
    auto whole = Get(c.filter);
    auto page = Get(c.filter + "&pageNo=1&pageSize=" + std::to_string(rows));
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_NE(page.body.find(fmt::format("\"total\":{}}}", c.expect)), std::string::npos) << c.filter;
    bool chunked = false;
    for (const auto& [name, value] : whole.headers) chunked |= name == "Transfer-Encoding" && value == "chunked";
    EXPECT_TRUE(chunked) << c.filter;
    EXPECT_EQ(Untimed(whole.body), Untimed(page.body)) << c.filter;
  }
  // The store's refusal of the pattern is still an envelope of its own.
  auto bad = Get("name=%28");
  EXPECT_NE(bad.body.find("\"code\":20000"), std::string::npos) << bad.body;
}

// 200 000 rows, every one asked for: the program's resident memory grows by
// a small part of the answer's size while it is sent (building it whole
// took about nine times the answer).
TEST_F(WholeListTest, ResidentMemoryBoundedByABatch) {
#ifdef TV_SANITIZE
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine: resident size shows nothing here";
#endif
  constexpr int kRows = 200000;
  Fill(0, kRows, std::string(200, 'n'));
  ASSERT_EQ(Get("pageNo=1&pageSize=10").status, 200);
  tv::testkit::TempDir dir;
  const auto out = dir.path() / "whole.json";
  const long before = ResidentKb();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentKb());
      std::this_thread::sleep_for(2ms);
    }
  });
  // curl writes the answer to a file: nothing of it passes through this process.
  auto r = tv::testkit::Run({"curl", "-s", "-S", "--max-time", "120", "-o", out.string(), "-w", "%{http_code}", "-H",
                             TokenHeader(), Url("")});
  done = true;
  watch.join();
  ASSERT_EQ(r.out, "200") << r.err;
  const long answer_kb = static_cast<long>(std::filesystem::file_size(out) / 1024);
  std::printf("whole list of %d rows: answer %ld kB; resident %ld kB before, peak %ld kB (+%ld kB, %.3f of the answer)\n",
              kRows, answer_kb, before, peak.load(), peak - before, double(peak - before) / double(answer_kb));
  EXPECT_LT(peak - before, answer_kb / 2) << "the whole list was held in memory";

  std::ifstream in(out);
  auto body = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["total"], kRows);
  ASSERT_EQ(body["result"].size(), static_cast<size_t>(kRows));
  EXPECT_EQ(body["result"][0]["seq"], 0);
  EXPECT_EQ(body["result"][kRows - 1]["seq"], kRows - 1);
}

// Whole lists take turns: with four places, a fifth waits until one is
// given back; a freed place goes to the user holding fewest, not to the
// longest waiting of the user holding most; a waiter whose client has gone
// leaves the line.
TEST(WholeTurns, FairAndBounded) {
  asio::io_context io;
  WholeTurns turns(2, 3);
  std::vector<std::shared_ptr<void>> got(6);
  std::vector<std::string> order;
  std::stop_source gone;
  const std::stop_token never, going = gone.get_token();
  const std::string a = "a", b = "b", c = "c";
  auto enter = [&](int i, const std::string& user, const std::stop_token& stop) -> asio::awaitable<void> {
    got[i] = co_await turns.Enter(user, stop);
    order.push_back(user + std::to_string(i));
  };
  asio::co_spawn(io, enter(0, a, never), asio::detached);
  asio::co_spawn(io, enter(1, a, never), asio::detached);
  asio::co_spawn(io, enter(2, a, never), asio::detached);  // waits
  asio::co_spawn(io, enter(3, b, going), asio::detached);  // waits, then goes
  asio::co_spawn(io, enter(4, b, never), asio::detached);  // waits
  asio::co_spawn(io, enter(5, c, never), asio::detached);  // one waiter too many
  io.run_for(100ms);
  ASSERT_EQ(order, (std::vector<std::string>{"a0", "a1", "c5"}));
  EXPECT_FALSE(got[5]);
  gone.request_stop();
  io.restart();
  io.run_for(100ms);
  ASSERT_EQ(order.back(), "b3");
  EXPECT_FALSE(got[3]);
  got[0].reset();  // a holds one, b none: b's waiter goes first
  io.restart();
  io.run_for(100ms);
  ASSERT_EQ(order.back(), "b4");
  EXPECT_TRUE(got[4]);
  got[1].reset();
  io.restart();
  io.run_for(100ms);
  ASSERT_EQ(order.back(), "a2");
  EXPECT_TRUE(got[2]);
}

}  // namespace
}  // namespace tadmin::controller::kit
