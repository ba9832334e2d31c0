/*
 * Runs aggregation pipelines written as JSON text through Pipeline::Compile and Run, and compares
 * what comes out with expected documents printed the same way. RunToJson does the parse, compile,
 * run and print steps and passes on an error from compiling or running, so the success tests and
 * the table of refusals share one path. The last two tests call Pipeline::Compile themselves,
 * because they look at what the compiled pipeline reports about its first stage.
 */
#include "docstore/engine/engine.h"
#include "docstore/engine/tests/bson_json.h"

#include <gtest/gtest.h>

namespace docstore {
namespace {

using testing::Canonical;
using testing::Json;

// Parses fresh documents on each call, so one list of texts such as kLog can feed several runs
// although each run is handed its documents as a temporary.
std::vector<Doc> Docs(const std::vector<const char*>& texts) {
  std::vector<Doc> out;
  for (const char* t : texts) out.push_back(Json(t));
  return out;
}

// Gives the output documents as one JSON array in text, or the first error met. An error from
// Compile and one from Run come back alike, so a caller sees only the code and message, not the
// step that failed.
Result<std::string> RunToJson(const char* pipeline, const std::vector<const char*>& input) {
  // The array is wrapped as the value of "p" so that the text handed to Json is an object; the
  // iterator below then finds the array again by that key.
  Doc p = Json(std::string(R"({"p": )") + pipeline + "}");
  bson_iter_t it;
  bson_iter_init_find(&it, p.get(), "p");
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_array(&it, &len, &data);
  // BSON stores an array as a document with the keys "0", "1" and so on, which is why its bytes
  // can be read as a bson_t. bson_init_static copies nothing: arr is a view into p, so p must stay
  // alive while arr is in use, and arr needs no bson_destroy.
  bson_t arr;
  bson_init_static(&arr, data, len);
  auto compiled = Pipeline::Compile(&arr);
  if (!compiled) return std::unexpected(compiled.error());
  auto out = compiled->Run(Docs(input));
  if (!out) return std::unexpected(out.error());
  std::string text = "[";
  for (size_t i = 0; i < out->size(); ++i) text += (i ? ", " : "") + Canonical((*out)[i].get());
  return text + "]";
}

// Builds the same brackets and separators as RunToJson, since the tests compare whole strings. A
// change to the separator in one has to be made in the other.
std::string Expect(const std::vector<const char*>& docs) {
  std::string text = "[";
  for (size_t i = 0; i < docs.size(); ++i) text += (i ? ", " : "") + Canonical(docs[i]);
  return text + "]";
}

// Row 4 has an empty accountId and the lowest status. The times lie on both sides of 16:00Z, the
// moment the date changes in UTC+8.
const std::vector<const char*> kLog = {
    R"({"_id": 1, "accountId": "a", "status": 2, "createTime": {"$date": "2024-03-01T15:00:00Z"}})",
    R"({"_id": 2, "accountId": "b", "status": 3, "createTime": {"$date": "2024-03-01T17:30:00Z"}})",
    R"({"_id": 3, "accountId": "a", "status": 3, "createTime": {"$date": "2024-03-01T18:00:00Z"}})",
    R"({"_id": 4, "accountId": "", "status": 0, "createTime": {"$date": "2024-03-01T19:00:00Z"}})",
    R"({"_id": 5, "accountId": "c", "status": 1, "createTime": {"$date": "2024-03-03T01:00:00Z"}})",
};

TEST(Pipeline, CountDocumentsShape) {
  // The constant _id puts each matching document in one group and $sum adds 1 for each. Rows 1, 2
  // and 3 have status 2, 3 and 3, so n is 3.
  auto r = RunToJson(R"([{"$match": {"status": {"$gte": 2}}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])", kLog);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Expect({R"({"_id": 1, "n": 3})"}));
  // Skip and limit come before the group, so the count covers only the window: five rows, less one
  // skipped, cut to two.
  r = RunToJson(R"([{"$match": {}}, {"$skip": 1}, {"$limit": 2}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])", kLog);
  EXPECT_EQ(*r, Expect({R"({"_id": 1, "n": 2})"}));
  // No matching document: no group at all, the client reads that as 0.
  r = RunToJson(R"([{"$match": {"status": 9}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])", kLog);
  EXPECT_EQ(*r, "[]");
}

TEST(Pipeline, DailyTrendCutsDaysAtUtcPlusEight) {
  // 15:00Z and 17:30Z fall on March 1st and 2nd in UTC+8.
  auto r = RunToJson(R"([
      {"$match": {"createTime": {"$gte": {"$date": "2024-03-01T00:00:00Z"}, "$lt": {"$date": "2024-03-04T00:00:00Z"}},
                  "accountId": {"$ne": ""}}},
      {"$group": {"_id": {"$dateToString": {"format": "%Y-%m-%d",
                                            "date": {"$add": ["$createTime", 28800000]}}},
                  "accountIds": {"$addToSet": "$accountId"}}},
      {"$sort": {"_id": 1}},
      {"$project": {"_id": 1, "accountIds": 1}}])",
                     kLog);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // 28800000 ms is 8 * 3600 * 1000, eight hours. Row 2 moves to 01:30 and row 3 to 02:00 on March
  // 2nd, which gives b then a in order of arrival. Row 5 moves to 09:00 on March 3rd. Row 4 is
  // inside the time window but is dropped by the $ne on accountId.
  EXPECT_EQ(*r, Expect({R"({"_id": "2024-03-01", "accountIds": ["a"]})",
                        R"({"_id": "2024-03-02", "accountIds": ["b", "a"]})",
                        R"({"_id": "2024-03-03", "accountIds": ["c"]})"}));
}

TEST(Pipeline, Accumulators) {
  std::vector<const char*> in = {R"({"k": "x", "n": 1, "d": 1.5})", R"({"k": "y", "n": 5})",
                                 R"({"k": "x", "n": {"$numberLong": "2"}, "d": "skip"})", R"({"k": "x", "n": 4})"};
  // The closing sort fixes the order of the groups, so the comparison does not hang on the order
  // in which $group gives them out.
  auto r = RunToJson(R"([{"$group": {"_id": "$k", "sum": {"$sum": "$n"}, "first": {"$first": "$n"},
                                      "last": {"$last": "$d"}, "min": {"$min": "$n"}, "max": {"$max": "$n"},
                                      "avg": {"$avg": "$n"}, "all": {"$push": "$n"}, "ds": {"$sum": "$d"}}},
                         {"$sort": {"_id": 1}}])",
                     in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Group x sees n as 1, a 64-bit 2 and 4: one 64-bit operand makes the sum 64-bit, while min and
  // max keep the type of the value they pick, and the average is 7 / 3. "last" is null because the
  // third x document has no d, not because of the string before it. "ds" adds only 1.5, passing
  // over the string and the missing field; group y has nothing to add and gives 0.
  EXPECT_EQ(*r, Expect({R"({"_id": "x", "sum": {"$numberLong": "7"}, "first": 1, "last": null, "min": 1, "max": 4,
                              "avg": 2.3333333333333335, "all": [1, {"$numberLong": "2"}, 4], "ds": 1.5})",
                        R"({"_id": "y", "sum": 5, "first": 5, "last": null, "min": 5, "max": 5, "avg": 5.0,
                              "all": [5], "ds": 0})"}));
}

// A group unpacks only the fields it names; a variable reads the whole document.
TEST(Pipeline, GroupsReadNestedFieldsAndWholeDocuments) {
  std::vector<const char*> in = {R"({"_id": 1, "a": {"b": "x"}, "n": 2, "other": [1, 2]})",
                                 R"({"_id": 2, "a": {"b": "x"}, "n": 3})", R"({"_id": 3, "n": 4})"};
  // The third document has no "a", so it lands in the null group. "$$ROOT" must bring back "other"
  // as well, although no expression in the stage names that field.
  auto r = RunToJson(R"([{"$group": {"_id": "$a.b", "n": {"$sum": "$n"}, "docs": {"$push": "$$ROOT"}}},
                         {"$sort": {"_id": 1}}])",
                     in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Expect({R"({"_id": null, "n": 4, "docs": [{"_id": 3, "n": 4}]})",
                        R"({"_id": "x", "n": 5, "docs": [{"_id": 1, "a": {"b": "x"}, "n": 2, "other": [1, 2]},
                                                         {"_id": 2, "a": {"b": "x"}, "n": 3}]})"}));
  // The same grouping without "$$ROOT", so that only the named fields are needed. The sums must
  // not change: 2 + 3 for x and 4 for null.
  r = RunToJson(R"([{"$group": {"_id": "$a.b", "n": {"$sum": "$n"}}}, {"$sort": {"_id": 1}}])", in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Expect({R"({"_id": null, "n": 4})", R"({"_id": "x", "n": 5})"}));
}

TEST(Pipeline, ExpressionsOnDates) {
  std::vector<const char*> in = {R"({"t": {"$date": "2024-12-31T23:59:59.999Z"}})"};
  auto r = RunToJson(R"([{"$project": {"_id": 0,
      "iso": {"$dateToString": {"date": "$t"}},
      "next": {"$add": ["$t", 1]},
      "plain": {"$dateToString": {"format": "%Y/%m/%d %H:%M:%S.%L", "date": "$t", "timezone": "UTC"}},
      "shifted": {"$dateToString": {"format": "%Y-%m-%d %H", "date": "$t", "timezone": "+08:00"}},
      "sum": {"$add": [1, 2.5, "$missing"]},
      "n": {"$add": [1, {"$numberLong": "2"}]}}}])",
                     in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The input is one millisecond before the new year, so adding 1 to the date rolls over the day,
  // month and year together. Eight hours later it is 07:59 on January 1st, hence the hour "07". A
  // missing operand turns the whole $add into null instead of counting as 0, and a 32-bit plus a
  // 64-bit integer stays 64-bit.
  EXPECT_EQ(*r, Expect({R"({"iso": "2024-12-31T23:59:59.999Z", "next": {"$date": "2025-01-01T00:00:00Z"},
                              "plain": "2024/12/31 23:59:59.999", "shifted": "2025-01-01 07", "sum": null,
                              "n": {"$numberLong": "3"}})"}));
}

TEST(Pipeline, UnwindCountAndAddFields) {
  std::vector<const char*> in = {R"({"_id": 1, "tags": ["a", "b"]})", R"({"_id": 2, "tags": []})", R"({"_id": 3})"};
  auto r = RunToJson(R"([{"$unwind": "$tags"}, {"$addFields": {"t": {"$toUpper": "$tags"}}}])", in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Only document 1 yields output, one copy per tag. An empty array and a missing field both make
  // $unwind drop the document.
  EXPECT_EQ(*r, Expect({R"({"_id": 1, "tags": "a", "t": "A"})", R"({"_id": 1, "tags": "b", "t": "B"})"}));
  r = RunToJson(R"([{"$unwind": "$tags"}, {"$count": "total"}])", in);
  EXPECT_EQ(*r, Expect({R"({"total": 2})"}));
  // $count gives no document at all when nothing reaches it, rather than one with a total of 0.
  r = RunToJson(R"([{"$match": {"_id": 9}}, {"$count": "total"}])", in);
  EXPECT_EQ(*r, "[]");
}

struct PipelineError {
  const char* pipeline;
  int code;
  // Searched for anywhere in the message, so wording around it may change; the code must match
  // exactly.
  const char* message_part;
};

class PipelineErrors : public ::testing::TestWithParam<PipelineError> {};

TEST_P(PipelineErrors, RefusedWithMongoError) {
  // The document gives the expression rows something to fail on: "a" is a string and "d" a date.
  // Changing either type changes what the rows that read "$a" or "$d" check.
  auto r = RunToJson(GetParam().pipeline, {R"({"a": "text", "d": {"$date": "2024-01-01T00:00:00Z"}})"});
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error().code, GetParam().code) << r.error().message;
  EXPECT_NE(r.error().message.find(GetParam().message_part), std::string::npos) << r.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PipelineErrors,
    ::testing::Values(
        PipelineError{R"([{"$bogus": {}}])", 40324, "Unrecognized pipeline stage name: '$bogus'"},
        PipelineError{R"([{"$match": {}, "$limit": 1}])", 40323, "exactly one field"},
        PipelineError{R"([{"$project": {"x": {"$bogus": 1}}}])", 168, "Unrecognized expression '$bogus'"},
        PipelineError{R"([{"$group": {"n": {"$sum": 1}}}])", 15955, "must include an _id"},
        PipelineError{R"([{"$group": {"_id": null, "n": {"$median": 1}}}])", 15952, "unknown group operator"},
        PipelineError{R"([{"$limit": 0}])", 15958, "the limit must be positive"},
        PipelineError{R"([{"$match": {"a": {"$foo": 1}}}])", 2, "unknown operator: $foo"},
        PipelineError{R"([{"$project": {"x": {"$add": ["$a", 1]}}}])", 14, "$add only supports numeric or date types"},
        PipelineError{R"([{"$project": {"x": {"$add": ["$d", "$d"]}}}])", 16612, "only one date"},
        PipelineError{R"([{"$project": {"x": {"$dateToString": {"date": "$a"}}}}])", 16006, "can't convert from BSON type string to Date"},
        PipelineError{R"([{"$project": {"x": {"$dateToString": {"date": "$d", "timezone": "Mars/Base"}}}}])", 40485, "unrecognized time zone"},
        PipelineError{R"([{"$project": {"x": {"$dateToString": {"date": "$d", "format": "%Q"}}}}])", 18536, "Invalid format character"}));

TEST(Pipeline, SessionListingIsASourceStage) {
  // Keys "0", "1" and "2" give this plain document the layout of a BSON array, so it can go to
  // Compile directly.
  Doc p = Json(R"({"0": {"$listLocalSessions": {}}, "1": {"$limit": 1}, "2": {"$project": {"_id": 0, "x": "y"}}})");
  auto compiled = Pipeline::Compile(p.get());
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  EXPECT_EQ(compiled->SourceStage(), "$listLocalSessions");
  // The caller supplies the documents that the source stage stands for. Two go in, $limit keeps
  // one, and $project removes its _id and adds the constant "y", which is a literal because it has
  // no leading dollar sign.
  auto out = compiled->Run(Docs({R"({"_id": {"id": 1}})", R"({"_id": {"id": 2}})"}));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(Canonical((*out)[0].get()), Canonical(R"({"x": "y"})"));
  // The same stage in second place is refused while compiling, before there are any documents.
  Doc late = Json(R"({"0": {"$limit": 1}, "1": {"$listLocalSessions": {}}})");
  EXPECT_EQ(Pipeline::Compile(late.get()).error().code, 40602);
}

TEST(Pipeline, LeadingMatchIsExposedForStorage) {
  Doc p = Json(R"({"0": {"$match": {"a": 1}}, "1": {"$limit": 1}})");
  auto compiled = Pipeline::Compile(p.get());
  ASSERT_TRUE(compiled.has_value());
  ASSERT_NE(compiled->LeadingMatch(), nullptr);
  Doc yes = Json(R"({"a": 1})");
  // The exposed matcher is used on its own here, without running the pipeline.
  EXPECT_TRUE(compiled->LeadingMatch()->Matches(yes.get()));
  Doc q = Json(R"({"0": {"$limit": 1}})");
  // The compiled pipeline is a temporary that ends with this statement, so its pointer is only
  // compared with null and not kept.
  EXPECT_EQ(Pipeline::Compile(q.get())->LeadingMatch(), nullptr);
}

}  // namespace
}  // namespace docstore
