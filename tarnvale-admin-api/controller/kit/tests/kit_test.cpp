// The handler toolkit through handlers written with it, served by the admin
// program's engine over tarnvale-docstore and called with curl.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/console_env/console_env.h"

namespace tadmin::controller::kit {
namespace {

namespace asio = boost::asio;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;

// Serves three small handlers, for list, edit and delete on one collection, and judges them by the
// HTTP answer and by what the collection holds afterwards. Each handler binds its input, refuses a
// bad id or time range, moves what the job needs into a StoreJob, awaits Run and replies. The
// fixture inserts six records and sets the time zone that the expected times depend on. The strict
// time parser is tested directly, without a server.
constexpr const char* kColl = "T_Thing";

// RowsOf<Thing> makes the list rows from this type; the record's id must come out as "id", where
// Letters looks for it.
struct Thing {
  ObjectId Id;
  std::string Name, Desc;
  int64_t Status = 0;
  Time CreateTime, UpdateTime;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("desc", r.Desc);
    v.Int("status", r.Status);
    v.Date("createTime", r.CreateTime);
    v.Date("updateTime", r.UpdateTime);
  }
};

struct ListInput {
  static constexpr const char* kTypeName = "ListInput";
  std::string name;
  // Optional, so that an absent status differs from 0: `status=` arrives as 0 and selects b and d,
  // while leaving it out selects by no status at all.
  std::optional<int64_t> status;
  std::vector<std::string> createTime;
  Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("name", r.name);
    v.Int("status", r.status);
    // The brackets are part of the parameter's name; the cases send them encoded as %5B%5D.
    v.TextList("createTime[]", r.createTime);
    PageParams(v, r.page);
  }
};

asio::awaitable<void> ListThings(tv::http::Context& c) {
  ListInput in;
  if (!Bind(in, c)) co_return;
  Filter f;
  // An absent status adds no condition, so the unfiltered list shows records of both status 0 and
  // 1.
  f.Pattern("name", in.name).Exact("status", in.status);
  // A value here is the error text, not a success: a range that parses, or a single time that sets
  // no range, gives none.
  if (auto e = f.TimeRange(in.createTime)) {
    Reply(c, ParamFail(*e));
    co_return;
  }
  // The filter and the page are held by value, so the job needs nothing from the handler's frame
  // while it runs on the pool.
  StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    // Empty options still have to give the newest first, which the order of the expected letters
    // checks.
    return PagedList(db, kColl, f, page, {}, RowsOf<Thing>());
  };
  Answer a = co_await Run(c, job);
  Reply(c, a);
}

struct EditInput {
  static constexpr const char* kTypeName = "EditInput";
  std::string id, name, desc;
  std::optional<int64_t> status;
  template <class V, class R>
  static void Params(V& v, R& r) {
    // Only the id is required; what an empty or absent value means for the other fields is decided
    // by the Set.
    v.Text("id", r.id, {.binding = "required"});
    v.Text("name", r.name);
    v.Text("desc", r.desc);
    v.Int("status", r.status);
  }
};

asio::awaitable<void> EditThing(tv::http::Context& c) {
  EditInput in;
  if (!Bind(in, c)) co_return;
  // "required" only rules out an empty id. Its form, 24 hexadecimal digits, is tested here, before
  // any store work.
  auto id = ToId(in.id);
  if (!id) {
    Reply(c, InvalidId());
    co_return;
  }
  Set s;
  // Three fields, three rules for absence: an empty name keeps the stored one, an absent status is
  // left alone, and desc is written even when empty. Sending name "" and status 0 for record a
  // therefore keeps "abc", stores 0 and clears desc.
  s.TextIfGiven("name", in.name).Int("status", in.status).Text("desc", in.desc);
  StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) -> Answer {
    // An id that matches no record is a failure here, answered as "not found".
    if (auto r = UpdateById(db, kColl, id, s); !r) return StoreFail(r.error());
    return Ok("ok");
  };
  Answer a = co_await Run(c, job);
  Reply(c, a);
}

struct IdsInput {
  static constexpr const char* kTypeName = "IdsInput";
  std::string id, ids;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id);
    v.Text("ids", r.ids);
  }
};

asio::awaitable<void> DeleteThings(tv::http::Context& c) {
  IdsInput in;
  if (!Bind(in, c)) co_return;
  // Also tells the job which way to go: set for a single id, empty for a list.
  std::optional<ObjectId> one;
  // When both are sent, `ids` wins and `id` is not looked at.
  if (in.ids.empty()) {
    one = ToId(in.id);
    if (!one) {
      Reply(c, InvalidId());
      co_return;
    }
  }
  // IdList drops malformed entries, so the list can be empty although the text was not.
  StoreJob job = [one, ids = IdList(in.ids)](tv::mongo::Copy& db) -> Answer {
    if (one) {
      if (auto r = DeleteById(db, kColl, *one); !r) return StoreFail(r.error());
      return Ok();
    }
    // Ids without a record are no failure here, unlike in the single removal above.
    if (auto r = DeleteMany(db, kColl, Filter().InIds(ids)); !r) return StoreFail(r.error());
    return Ok();
  };
  Answer a = co_await Run(c, job);
  Reply(c, a);
}

const router::RouteTable& Table() {
  // Static, because the fixture hands its address to ConsoleEnv.
  static const router::RouteTable t = {
      .groups = {{"/api/v1/t",
                  {{"GET", "/list", ListThings}, {"PUT", "/edit", EditThing}, {"DELETE", "/delete", DeleteThings}}}}};
  return t;
}

// Six things, an hour apart from 01:00Z: a newest-first list reads f..a.
constexpr const char* kIds[] = {"65e1000000000000000000a1", "65e1000000000000000000b2", "65e1000000000000000000c3",
                                "65e1000000000000000000d4", "65e1000000000000000000e5", "65e1000000000000000000f6"};

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times below are read in UTC+8.
    setenv("TZ", "CST-8", 1);
    // Makes the C library read the TZ just set. POSIX reverses the sign: "CST-8" is eight hours
    // ahead of UTC.
    tzset();
    // Entry i goes with kIds[i]. The names differ in letter case and in one character, so the
    // pattern a.c finds abc, aXc and ABC but not abd.
    const char* fields[] = {R"("name": "abc", "status": 1)", R"("name": "aXc", "status": 0)",
                            R"("name": "ABC", "status": 1)", R"("name": "abd", "status": 0)",
                            R"("status": 1)" /* no name */,  R"("name": 7, "status": 2)" /* not text */};
    // Record i is created at i + 1 o'clock UTC: c, with i = 2, at 03:00Z, which is 11:00 local
    // time. The hour is written as one digit after a fixed 0, so this form holds for nine records
    // at most.
    for (int i = 0; i < 6; ++i)
      env.InsertJson(kColl, std::string(R"({"_id": {"$oid": ")") + kIds[i] + R"("}, "desc": "d", )" + fields[i] +
                                R"(, "createTime": {"$date": "2024-03-01T0)" + std::to_string(i + 1) +
                                R"(:00:00Z"}})");
    token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");
  }

  // The rows' ids as letters ("fed..."), newest first.
  static std::string Letters(const nlohmann::json& rows) {
    // The letter is the last but one character of each id. An id of the wrong length becomes "?",
    // so it shows up in the comparison instead of being passed over.
    std::string out;
    for (const auto& r : rows) {
      std::string id = r.value("id", "");
      out += id.size() == 24 ? id[22] : '?';
    }
    return out;
  }

  ConsoleEnv env{&Table()};
  std::string token;
};

// The largest page sizes check the clamping in PageWindow. For pageNo=2 the product 1 * (2^63 - 1)
// fits, but skip is then cut by one and limit to 1, so that their sum stays in range; the page is
// empty and the total still 4.
TEST_F(KitTest, ListPagingAndFilters) {
  // Range texts are local: 10:00:00 to 12:00:00 is 02:00Z to 04:00Z, which takes in b, c and d,
  // both ends included. With the ends swapped nothing matches, and that is not an error.
  struct Case {
    const char* query;
    int code;
    std::string rows;  // ids by letter, newest first; or the message for failures
    int64_t total = 0;
  } cases[] = {
      // The name pattern is always applied: e (no name) and f (a number) never show.
      {"", 200, "dcba", 4},
      {"name=", 200, "dcba", 4},
      {"pageNo=0&pageSize=2", 200, "dc", 4},
      {"pageNo=2&pageSize=2", 200, "ba", 4},
      {"pageNo=3&pageSize=0", 200, "dcba", 4},            // size 0: no skip, everything
      {"pageNo=9&pageSize=2", 200, "", 4},                // past the end: the real total
      {"pageSize=-2", 200, "dc", 4},                      // -n: at most n
      {"pageNo=3&pageSize=-2", 200, "dc", 4},             // a negative skip starts at the first
      {"pageNo=0&pageSize=-2", 200, "dc", 4},             // pageNo 0 is the first page
      {"pageNo=9223372036854775807&pageSize=9223372036854775807", 200, "", 4},  // skip saturates
      {"pageNo=2&pageSize=9223372036854775807", 200, "", 4},
      {"pageNo=1&pageSize=9223372036854775807", 200, "dcba", 4},
      {"pageNo=9223372036854775807&pageSize=-9223372036854775808", 200, "dcba", 4},  // a negative product
      {"pageNo=-1", 10000,
       "参数错误: 参数验证失败: [ Key: 'ListInput.pageNo' Error:Field validation for 'pageNo' failed on the 'gte' tag ]"},
      {"pageNo=x", 10000, "参数错误: 参数验证失败: [ strconv.ParseInt: parsing \"x\": invalid syntax ]"},
      {"name=a.c", 200, "cba", 3},       // raw pattern, any case
      {"name=%28", 20000, ""},           // "(": the store refuses the pattern
      {"name=zzz", 200, "", 0},
      {"status=", 200, "db", 2},         // sent empty: status 0
      {"status=1", 200, "ca", 2},
      {"status=0&name=c$", 200, "b", 1},
      {"createTime%5B%5D=2024-03-01%2009:30:00", 200, "dcba", 4},  // one text: no range
      {"createTime%5B%5D=2024-03-01%2010:00:00&createTime%5B%5D=2024-03-01%2012:00:00", 200, "dcb", 3},
      {"createTime%5B%5D=2024-03-01%2012:00:00&createTime%5B%5D=2024-03-01%2010:00:00", 200, "", 0},
      {"createTime%5B%5D=2024-02-30%2000:00:00&createTime%5B%5D=2024-03-01%2000:00:00", 10000,
       "参数错误: parsing time \"2024-02-30 00:00:00\": day out of range"},
  };
  for (const auto& c : cases) {
    Envelope r = env.Query("GET", "/api/v1/t/list", c.query, token);
    // Refusals also travel with HTTP status 200; only the code in the body tells them apart.
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.code(), c.code) << c.query << ": " << r.raw;
    if (c.code == 200) {
      EXPECT_EQ(Letters(r.result()), c.rows) << c.query;
      EXPECT_EQ(r.body["total"], c.total) << c.query;
      EXPECT_TRUE(r.result().is_array()) << c.query;
    } else if (!c.rows.empty()) {
      EXPECT_EQ(r.message(), c.rows) << c.query;
      EXPECT_TRUE(r.result().is_null()) << c.query;
    } else {
      // What follows the prefix is the store's own wording, so such a case leaves its text empty
      // and only the prefix is compared.
      EXPECT_TRUE(r.message().starts_with("数据库错误: ")) << r.message();
    }
  }
}

// The steps build on one another: record a is edited twice, then b is removed, and the later
// counts rely on exactly that.
TEST_F(KitTest, UpdatesAndRemovals) {
  const std::string a = kIds[0], b = kIds[1], unknown = "65e1000000000000000000ff";
  // Reads the record straight from the store, past the handlers; a removed record gives a null
  // value.
  auto thing = [&](const std::string& id) {
    auto docs = env.Docs(kColl, R"({"_id": {"$oid": ")" + id + R"("}})");
    return docs.empty() ? nlohmann::json() : docs.front();
  };
  struct Case {
    const char* what;
    nlohmann::json body;
    std::string message;  // empty: success
  } edits[] = {
      {"23 characters", {{"id", a.substr(1)}, {"name", "x"}}, "参数错误: 数据id非法"},
      {"not hexadecimal", {{"id", std::string(23, 'a') + "g"}}, "参数错误: 数据id非法"},
      {"valid but unknown", {{"id", unknown}, {"name", "x"}}, "数据库错误: not found"},
      {"no id", {{"name", "x"}},
       "参数错误: 参数验证失败: [ Key: 'EditInput.id' Error:Field validation for 'id' failed on the 'required' tag ]"},
  };
  for (const auto& c : edits) {
    Envelope r = env.Json("PUT", "/api/v1/t/edit", c.body, token);
    EXPECT_EQ(r.message(), c.message) << c.what << ": " << r.raw;
  }
  EXPECT_EQ(thing(a)["name"], "abc") << "a refused update wrote";

  // status 0 is written; an absent desc clears it; an empty name keeps it.
  Envelope r = env.Json("PUT", "/api/v1/t/edit", {{"id", a}, {"name", ""}, {"status", 0}}, token);
  ASSERT_EQ(r.code(), 200) << r.raw;
  nlohmann::json t = thing(a);
  EXPECT_EQ(t["name"], "abc");
  EXPECT_EQ(t["status"], 0);
  EXPECT_EQ(t["desc"], "");
  // Neither the inserted record nor the request has an updateTime, so the update itself must have
  // added it.
  EXPECT_TRUE(t.contains("updateTime"));
  // Upper-case hexadecimal names the same record; an absent status stays.
  std::string upper = a;
  // The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(env.Json("PUT", "/api/v1/t/edit", {{"id", upper}, {"name", "renamed"}}, token).code(), 200);
  EXPECT_EQ(thing(a)["name"], "renamed");
  EXPECT_EQ(thing(a)["status"], 0);

  EXPECT_EQ(env.Query("DELETE", "/api/v1/t/delete", "id=" + a.substr(1), token).message(), "参数错误: 数据id非法");
  EXPECT_EQ(env.Query("DELETE", "/api/v1/t/delete", "id=" + unknown, token).message(), "数据库错误: not found");
  // Malformed and empty entries are skipped; an unknown id is no failure.
  EXPECT_EQ(env.Query("DELETE", "/api/v1/t/delete", "ids=zz,,%20" + b, token).code(), 200);
  // The %20 puts a blank before b's id, which makes that entry malformed, so all six records
  // remain.
  EXPECT_EQ(env.Docs(kColl).size(), 6u) << "an entry with a blank was trimmed";
  // Two of the four entries are valid ids and only b's has a record, so the count goes from six to
  // five.
  EXPECT_EQ(env.Query("DELETE", "/api/v1/t/delete", "ids=zz,," + b + "," + unknown, token).code(), 200);
  EXPECT_TRUE(thing(b).is_null());
  EXPECT_EQ(env.Docs(kColl).size(), 5u);
  // The text is not empty, so the handler takes the list path with no ids at all. The filter must
  // then match nothing; one without a condition would empty the collection.
  EXPECT_EQ(env.Query("DELETE", "/api/v1/t/delete", "ids=zz", token).code(), 200);
  EXPECT_EQ(env.Docs(kColl).size(), 5u) << "an id list without a valid entry removed records";
}

TEST(LocalTime, StrictForm) {
  // This test has no fixture, so it sets the zone itself; the expected seconds hold only at UTC+8.
  setenv("TZ", "CST-8", 1);
  tzset();
  struct Case {
    const char* text;
    const char* error;  // null: parses
    int64_t unix_seconds = 0;
  } cases[] = {
      {"2024-03-01 08:00:00", nullptr, 1709251200},  // 00:00Z
      {"2024-02-29 23:59:59", nullptr, 1709222399},
      {"2024-02-30 00:00:00", "parsing time \"2024-02-30 00:00:00\": day out of range"},
      {"2023-02-29 00:00:00", "parsing time \"2023-02-29 00:00:00\": day out of range"},
      {"2024-13-01 00:00:00", "parsing time \"2024-13-01 00:00:00\": month out of range"},
      {"2024-03-01 24:00:00", "parsing time \"2024-03-01 24:00:00\": hour out of range"},
      {"2024-03-01 08:60:00", "parsing time \"2024-03-01 08:60:00\": minute out of range"},
      {"2024-03-01 08:00:00 ", "parsing time \"2024-03-01 08:00:00 \": extra text: \" \""},
      {"2024-03-01 08:00:00Z", "parsing time \"2024-03-01 08:00:00Z\": extra text: \"Z\""},
      {"2024-3-01 08:00:00",
       "parsing time \"2024-3-01 08:00:00\" as \"2006-01-02 15:04:05\": cannot parse \"3-01 08:00:00\" as \"01\""},
      {"2024-03-01T08:00:00",
       "parsing time \"2024-03-01T08:00:00\" as \"2006-01-02 15:04:05\": cannot parse \"T08:00:00\" as \" \""},
      {"2024-03-01", "parsing time \"2024-03-01\" as \"2006-01-02 15:04:05\": cannot parse \"\" as \" \""},
  };
  for (const auto& c : cases) {
    auto t = ParseLocalTime(c.text);
    if (!c.error) {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      // Time counts milliseconds, the table seconds: 1709251200 becomes 1709251200000.
      EXPECT_EQ(t->ms, c.unix_seconds * 1000) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      // Compared whole, because the message reaches the console user; it also fixes the order of
      // the checks and the remaining text that is quoted.
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tadmin::controller::kit
