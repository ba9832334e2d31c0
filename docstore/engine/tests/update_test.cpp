/*
 * Checks that update documents change a stored document, or are refused, in the way MongoDB
 * clients expect. The tables compile an update with Update::Compile and apply it to one document,
 * comparing either the result or the error. The upsert tests add the step before that: UpsertSeed
 * turns a filter into a starting document, and Apply then completes it with the insert flag set.
 */
#include "docstore/engine/engine.h"
#include "docstore/engine/tests/bson_json.h"

#include <gtest/gtest.h>

namespace docstore {
namespace {

using testing::Canonical;
using testing::Json;

struct UpdateCase {
  const char* doc;
  // Either operators such as $set or a plain document, which replaces everything but the _id.
  const char* update;
  const char* expected;
  // Set only in rows where the document is being inserted by an upsert; the default treats it as
  // already stored.
  bool is_insert = false;
};

class UpdateTable : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTable, ProducesMongoResult) {
  const auto& c = GetParam();
  Doc doc = Json(c.doc), update = Json(c.update);
  auto u = Update::Compile(update.get());
  ASSERT_TRUE(u.has_value()) << u.error().message;
  // The flag is given on each call and is no part of the compiled update, so one Update can serve
  // both the matched and the inserting case.
  auto out = u->Apply(doc.get(), c.is_insert);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(Canonical(out->get()), Canonical(c.expected)) << c.update << " on " << c.doc;
}

// Setting "a.3" on [1, 2] fills index 2 with null, and $unset on an array element leaves null so
// that later elements keep their positions. A missing field counts as 0 for $inc and $mul, giving
// 5 and 0. The value 9007199254740993 is 2^53 + 1, which a double cannot hold, so adding 1 must be
// done in integers. $push first joins [3, 1] and [2], then sorts to [1, 2, 3], then slices to [1,
// 2]. $addToSet finds 2.0 already present as 2, and adds a repeated 4 once.
INSTANTIATE_TEST_SUITE_P(
    Operators, UpdateTable,
    ::testing::Values(
        UpdateCase{R"({"_id": 1, "a": 1})", R"({"$set": {"a": 2, "b": "x"}})", R"({"_id": 1, "a": 2, "b": "x"})"},
        UpdateCase{R"({"_id": 1})", R"({"$set": {"a.b.c": 1}})", R"({"_id": 1, "a": {"b": {"c": 1}}})"},
        UpdateCase{R"({"_id": 1, "a": [1, 2]})", R"({"$set": {"a.3": 9}})", R"({"_id": 1, "a": [1, 2, null, 9]})"},
        UpdateCase{R"({"_id": 1, "a": [{"b": 1}]})", R"({"$set": {"a.0.b": 5}})", R"({"_id": 1, "a": [{"b": 5}]})"},
        UpdateCase{R"({"_id": 1, "a": 1, "b": {"c": 1, "d": 2}})", R"({"$unset": {"a": "", "b.c": 1, "zz": 1}})",
                   R"({"_id": 1, "b": {"d": 2}})"},
        UpdateCase{R"({"_id": 1, "a": [1, 2]})", R"({"$unset": {"a.0": 1}})", R"({"_id": 1, "a": [null, 2]})"},
        // $setOnInsert applies only when the upsert inserts.
        UpdateCase{R"({"_id": 1})", R"({"$set": {"a": 1}, "$setOnInsert": {"createTime": 7}})",
                   R"({"_id": 1, "a": 1})"},
        UpdateCase{R"({"_id": 1})", R"({"$set": {"a": 1}, "$setOnInsert": {"createTime": 7}})",
                   R"({"_id": 1, "a": 1, "createTime": 7})", true},
        // $inc keeps int32 when it fits, widens on overflow, adds across types.
        UpdateCase{R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 2, "m": 5}})", R"({"_id": 1, "n": 3, "m": 5})"},
        UpdateCase{R"({"_id": 1, "n": 2147483647})", R"({"$inc": {"n": 1}})",
                   R"({"_id": 1, "n": {"$numberLong": "2147483648"}})"},
        UpdateCase{R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 0.5}})", R"({"_id": 1, "n": 1.5})"},
        UpdateCase{R"({"_id": 1, "n": {"$numberLong": "9007199254740993"}})", R"({"$inc": {"n": 1}})",
                   R"({"_id": 1, "n": {"$numberLong": "9007199254740994"}})"},
        UpdateCase{R"({"_id": 1, "n": 3})", R"({"$mul": {"n": 2, "z": 4}})", R"({"_id": 1, "n": 6, "z": 0})"},
        UpdateCase{R"({"_id": 1, "lo": 5, "hi": 5})", R"({"$min": {"lo": 3}, "$max": {"hi": 3}})",
                   R"({"_id": 1, "lo": 3, "hi": 5})"},
        UpdateCase{R"({"_id": 1, "a": 1, "b": 2})", R"({"$rename": {"a": "c.d"}})",
                   R"({"_id": 1, "b": 2, "c": {"d": 1}})"},
        // Arrays.
        UpdateCase{R"({"_id": 1})", R"({"$push": {"a": 1}})", R"({"_id": 1, "a": [1]})"},
        UpdateCase{R"({"_id": 1, "a": [1]})", R"({"$push": {"a": {"$each": [2, 3]}}})", R"({"_id": 1, "a": [1, 2, 3]})"},
        UpdateCase{R"({"_id": 1, "a": [3, 1]})", R"({"$push": {"a": {"$each": [2], "$sort": 1, "$slice": 2}}})",
                   R"({"_id": 1, "a": [1, 2]})"},
        UpdateCase{R"({"_id": 1, "a": [1]})", R"({"$push": {"a": {"$each": [0], "$position": 0}}})",
                   R"({"_id": 1, "a": [0, 1]})"},
        UpdateCase{R"({"_id": 1, "a": [1, 2]})", R"({"$addToSet": {"a": 2.0}})", R"({"_id": 1, "a": [1, 2]})"},
        UpdateCase{R"({"_id": 1, "a": [1]})", R"({"$addToSet": {"a": {"$each": [1, 4, 4]}}})", R"({"_id": 1, "a": [1, 4]})"},
        UpdateCase{R"({"_id": 1, "a": [1, 2, 1, 3]})", R"({"$pull": {"a": 1}})", R"({"_id": 1, "a": [2, 3]})"},
        UpdateCase{R"({"_id": 1, "a": [1, 5, 7]})", R"({"$pull": {"a": {"$gte": 5}}})", R"({"_id": 1, "a": [1]})"},
        UpdateCase{R"({"_id": 1, "a": [{"k": 1, "v": 1}, {"k": 2}]})", R"({"$pull": {"a": {"k": 1}}})",
                   R"({"_id": 1, "a": [{"k": 2}]})"},
        UpdateCase{R"({"_id": 1, "a": [1, 2, 3]})", R"({"$pop": {"a": -1}})", R"({"_id": 1, "a": [2, 3]})"},
        // Setting _id to its own value is allowed.
        UpdateCase{R"({"_id": 1, "a": 1})", R"({"$set": {"_id": 1.0, "a": 2}})", R"({"_id": 1, "a": 2})"},
        // Replacement keeps the _id, first.
        UpdateCase{R"({"_id": 1, "a": 1, "b": 2})", R"({"c": 3})", R"({"_id": 1, "c": 3})"},
        UpdateCase{R"({"_id": 1, "a": 1})", R"({"c": 3, "_id": 1})", R"({"_id": 1, "c": 3})"},
        UpdateCase{R"({"x": 5})", R"({"_id": 9, "c": 3})", R"({"_id": 9, "c": 3})", true}));

struct UpdateError {
  const char* doc;
  const char* update;
  int code;
  // A fragment to find in the message; some rows hold just one word of it.
  const char* message_part;
};

class UpdateErrors : public ::testing::TestWithParam<UpdateError> {};

// Some updates are wrong in themselves and fail in Compile, others only against a certain document
// and fail in Apply. The test accepts either, so moving a check from one step to the other does
// not break a row.
TEST_P(UpdateErrors, RefusedWithMongoError) {
  const auto& c = GetParam();
  Doc doc = Json(c.doc), update = Json(c.update);
  auto u = Update::Compile(update.get());
  Error err;
  if (!u) {
    err = u.error();
  } else {
    auto out = u->Apply(doc.get(), false);
    // If the update is wrongly accepted, the resulting document is printed to show what it did.
    ASSERT_FALSE(out.has_value()) << c.update << " gave " << testing::Canonical(out->get());
    err = out.error();
  }
  EXPECT_EQ(err.code, c.code) << err.message;
  EXPECT_NE(err.message.find(c.message_part), std::string::npos) << err.message;
}

// Two operators conflict when they name the same path and also when one path is the parent of the
// other, as with "a.b" and "a". Changing _id gives 66 in all three forms: $set to another value, a
// replacement with another _id, and $unset. Operators cannot follow a plain field: {"a": 1,
// "$set": ...} is refused with 52. Dotted paths do not turn a scalar into a document, so setting
// "a.b" where "a" is 1 gives 28.
INSTANTIATE_TEST_SUITE_P(
    Operators, UpdateErrors,
    ::testing::Values(
        UpdateError{R"({"_id": 1, "a": "x"})", R"({"$inc": {"a": 1}})", 14, "Cannot apply $inc to a value of non-numeric type"},
        UpdateError{R"({"_id": 1})", R"({"$inc": {"a": "1"}})", 14, "Cannot increment with non-numeric argument"},
        UpdateError{R"({"_id": 1})", R"({"$set": {"a": 1}, "$inc": {"a": 1}})", 40, "would create a conflict at 'a'"},
        UpdateError{R"({"_id": 1})", R"({"$set": {"a.b": 1}, "$unset": {"a": 1}})", 40, "conflict"},
        UpdateError{R"({"_id": 1})", R"({"$set": {"_id": 2}})", 66,
                    "Performing an update on the path '_id' would modify the immutable field '_id'"},
        UpdateError{R"({"_id": 1})", R"({"_id": 2, "a": 1})", 66, "immutable field '_id'"},
        UpdateError{R"({"_id": 1})", R"({"$unset": {"_id": 1}})", 66, "immutable"},
        UpdateError{R"({"_id": 1})", R"({"$bogus": {"a": 1}})", 9, "Unknown modifier: $bogus"},
        UpdateError{R"({"_id": 1})", R"({"$set": 1})", 9, "Modifiers operate on fields"},
        UpdateError{R"({"_id": 1})", R"({"a": 1, "$set": {"b": 1}})", 52, "$set"},
        UpdateError{R"({"_id": 1, "a": 1})", R"({"$set": {"a.b": 1}})", 28, "Cannot create field 'b'"},
        UpdateError{R"({"_id": 1, "a": 1})", R"({"$push": {"a": 1}})", 2, "must be an array"},
        UpdateError{R"({"_id": 1, "a": 1})", R"({"$addToSet": {"a": 1}})", 2, "non-array"},
        UpdateError{R"({"_id": 1})", R"({"$set": {"a..b": 1}})", 56, "empty field name"},
        UpdateError{R"({"_id": 1})", R"({"$rename": {"a": "a"}})", 2, "must differ"},
        // Refused rather than writing a field literally named "$".
        UpdateError{R"({"_id": 1, "a": [1]})", R"({"$set": {"a.$": 2}})", 2, "positional"},
        UpdateError{R"({"_id": 1, "a": [1]})", R"({"$inc": {"a.$[]": 2}})", 2, "positional"}));

TEST(Update, EmptyDocumentIsAReplacementKeepingTheId) {
  Doc empty = Json("{}"), doc = Json(R"({"_id": 3, "a": 1})");
  // Without any operator the update counts as a replacement, so an empty one clears the document
  // instead of doing nothing. Only the _id is carried over.
  auto u = Update::Compile(empty.get());
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->IsReplacement());
  EXPECT_EQ(Canonical(u->Apply(doc.get(), false)->get()), Canonical(R"({"_id": 3})"));
}

struct SeedCase {
  // The query part of an upsert, and below it the document expected from it before any update is
  // applied.
  const char* filter;
  const char* seed;
};

class UpsertSeedTable : public ::testing::TestWithParam<SeedCase> {};

TEST_P(UpsertSeedTable, CopiesEqualityFields) {
  Doc filter = Json(GetParam().filter);
  // Works from the filter alone, with neither a stored document nor an update.
  auto seed = UpsertSeed(filter.get());
  ASSERT_TRUE(seed.has_value()) << seed.error().message;
  EXPECT_EQ(Canonical(seed->get()), Canonical(GetParam().seed));
}

// Only conditions that fix a field to one value are copied: plain equality, $eq, and either of
// them inside $and. A range, a regular expression, $in with two values and this $or leave nothing
// behind, so that filter gives an empty document. Dotted paths with a common parent are merged, so
// "a.b" and "a.c" become one subdocument "a".
INSTANTIATE_TEST_SUITE_P(
    Filters, UpsertSeedTable,
    ::testing::Values(SeedCase{R"({"accountId": "a1", "deviceId": "d1"})", R"({"accountId": "a1", "deviceId": "d1"})"},
                      SeedCase{R"({"a.b": 1, "a.c": 2})", R"({"a": {"b": 1, "c": 2}})"},
                      SeedCase{R"({"$and": [{"x": 1}, {"y": {"$eq": 2}}]})", R"({"x": 1, "y": 2})"},
                      SeedCase{R"({"n": {"$gt": 1}, "s": {"$regularExpression": {"pattern": "a", "options": ""}},
                                  "$or": [{"o": 1}], "k": {"$in": [1, 2]}})",
                               "{}"},
                      SeedCase{R"({"sub": {"x": 1}})", R"({"sub": {"x": 1}})"}));

// Follows an upsert that found no match, in the order its steps must run: the seed from the filter
// first, then the update applied to that seed.
TEST(UpsertSeed, SeedThenSetOnInsertBuildsTheInsertedDocument) {
  Doc filter = Json(R"({"accountId": "a1", "mac": "m"})");
  Doc update = Json(R"({"$set": {"updateTime": 2}, "$setOnInsert": {"createTime": 1}})");
  auto seed = UpsertSeed(filter.get());
  auto u = Update::Compile(update.get());
  ASSERT_TRUE(seed && u);
  // With false here $setOnInsert would be passed over and createTime would be missing.
  auto out = u->Apply(seed->get(), true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Canonical(out->get()), Canonical(R"({"accountId": "a1", "mac": "m", "createTime": 1, "updateTime": 2})"));
}

}  // namespace
}  // namespace docstore
