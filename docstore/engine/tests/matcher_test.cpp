/*
 * Checks the query matcher from filter text to verdict: a filter is parsed into BSON, compiled by
 * Matcher::Compile, and the result is either run against a document or inspected for its error.
 * Two tables carry most of the cases, one pairing filters and documents with the expected answer,
 * the other pairing bad filters with the expected code and message. The separate tests at the end
 * cover what the tables cannot express: operator documents that the JSON reader would turn into
 * something else, nesting depth, the equalities a matcher reports, and its independence from the
 * filter document.
 */
#include "docstore/engine/engine.h"
#include "docstore/engine/tests/bson_json.h"

#include <gtest/gtest.h>

namespace docstore {
namespace {

using testing::Json;

// One row of the table: a filter and a document, both as extended JSON, and whether the filter
// should select the document. Extended JSON lets a row fix the BSON type, as {"$numberLong": "1"}
// does against a plain 1.
struct MatchCase {
  const char* filter;
  const char* doc;
  bool matches;
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

// Runs once per row. Compilation is asserted, not merely expected, because the matcher can only be
// used when there is one; a row whose filter should be refused belongs in the MatchErrors table.
TEST_P(MatchTable, AgreesWithMongoSemantics) {
  const auto& c = GetParam();
  Doc filter = Json(c.filter), doc = Json(c.doc);
  auto m = Matcher::Compile(filter.get());
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->Matches(doc.get()), c.matches) << c.filter << " on " << c.doc;
}

// Rows are numbered in order, and the number is part of the test's name, so inserting a row
// renames those after it. Some rows turn on a fine point. 9007199254740993 is 2^53 + 1, which a
// double cannot hold; converted to double it would equal 9007199254740992.0, so the expected
// mismatch demands an exact comparison. On [0, 5], $gt 1 is met by 5 and $lt 3 by 0, so the pair
// matches, while $elemMatch wants one element to meet both. {"a.b": null} matches [{"b": 1}, {"c":
// 1}] through the second element, which lacks b.
INSTANTIATE_TEST_SUITE_P(
    Filters, MatchTable,
    ::testing::Values(
        // Case-insensitive regular expressions, as operator and as BSON regex.
        MatchCase{R"({"name": {"$regex": "^ADM", "$options": "i"}})", R"({"name": "admin"})", true},
        MatchCase{R"({"name": {"$regex": "^ADM"}})", R"({"name": "admin"})", false},
        MatchCase{R"({"name": {"$regularExpression": {"pattern": "^a.c$", "options": "s"}}})",
                  R"({"name": "a\nc"})", true},
        MatchCase{R"({"name": {"$regularExpression": {"pattern": "^a.c$", "options": ""}}})",
                  R"({"name": "a\nc"})", false},
        MatchCase{R"({"t": {"$regex": "^b", "$options": "m"}})", R"({"t": "a\nb"})", true},
        MatchCase{R"({"t": {"$regex": "a b # comment", "$options": "x"}})", R"({"t": "ab"})", true},
        MatchCase{R"({"tags": {"$regex": "^x"}})", R"({"tags": ["a", "xy"]})", true},
        MatchCase{R"({"n": {"$regex": "1"}})", R"({"n": 1})", false},
        // An empty pattern: the field holds a string, of any content.
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"ip": "198.51.100.7"})", true},
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"ip": ""})", true},
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"other": "x"})", false},
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"ip": 7})", false},
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"ip": null})", false},
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"ip": [1, "a"]})", true},
        MatchCase{R"({"ip": {"$regex": "", "$options": "i"}})", R"({"ip": [1, 2]})", false},
        MatchCase{R"({"ip": {"$not": {"$regex": "", "$options": "i"}}})", R"({"ip": 7})", true},
        // $in: empty list matches nothing; null in the list matches missing.
        MatchCase{R"({"a": {"$in": []}})", R"({"a": 1})", false},
        MatchCase{R"({"a": {"$in": []}})", R"({})", false},
        MatchCase{R"({"a": {"$in": [1, 2]}})", R"({"a": 2.0})", true},
        MatchCase{R"({"a": {"$in": [null]}})", R"({"b": 1})", true},
        MatchCase{R"({"a": {"$in": [{"$regularExpression": {"pattern": "^q", "options": ""}}]}})",
                  R"({"a": "qq"})", true},
        MatchCase{R"({"a": {"$nin": [1, 2]}})", R"({})", true},
        MatchCase{R"({"a": {"$nin": [1, 2]}})", R"({"a": [3, 2]})", false},
        // $ne matches missing fields, and excludes arrays holding the value.
        MatchCase{R"({"accountId": {"$ne": ""}})", R"({"other": 1})", true},
        MatchCase{R"({"accountId": {"$ne": ""}})", R"({"accountId": ""})", false},
        MatchCase{R"({"a": {"$ne": 1}})", R"({"a": [1, 2]})", false},
        // null matches missing and null, not other values.
        MatchCase{R"({"a": null})", R"({})", true},
        MatchCase{R"({"a": null})", R"({"a": null})", true},
        MatchCase{R"({"a": null})", R"({"a": 0})", false},
        MatchCase{R"({"a.b": null})", R"({"a": [{"b": 1}, {"c": 1}]})", true},
        // Cross-type numbers; comparisons stay inside one type bracket.
        MatchCase{R"({"a": 1})", R"({"a": {"$numberLong": "1"}})", true},
        MatchCase{R"({"a": 1})", R"({"a": 1.0})", true},
        MatchCase{R"({"a": {"$numberDecimal": "2.5"}})", R"({"a": 2.5})", true},
        MatchCase{R"({"a": {"$numberLong": "9007199254740993"}})", R"({"a": 9007199254740992.0})", false},
        MatchCase{R"({"a": {"$gt": 5}})", R"({"a": "10"})", false},
        MatchCase{R"({"a": {"$lt": "b"}})", R"({"a": 1})", false},
        MatchCase{R"({"a": {"$gte": 2, "$lt": 3}})", R"({"a": {"$numberLong": "2"}})", true},
        MatchCase{R"({"a": {"$gt": {"$date": "2024-01-01T00:00:00Z"}}})",
                  R"({"a": {"$date": "2024-01-02T00:00:00Z"}})", true},
        MatchCase{R"({"a": {"$gt": {"$date": "2024-01-01T00:00:00Z"}}})", R"({"a": 99999999999999})", false},
        MatchCase{R"({"a": {"$gte": null}})", R"({})", true},
        MatchCase{R"({"a": {"$gt": null}})", R"({})", false},
        MatchCase{R"({"a": {"$gt": {"$minKey": 1}}})", R"({"a": "x"})", true},
        // Array rules: an element or the whole array; positions index arrays.
        MatchCase{R"({"tags": "b"})", R"({"tags": ["a", "b"]})", true},
        MatchCase{R"({"tags": ["a", "b"]})", R"({"tags": ["a", "b"]})", true},
        MatchCase{R"({"tags": ["b", "a"]})", R"({"tags": ["a", "b"]})", false},
        MatchCase{R"({"tags": ["a"]})", R"({"tags": [["a"], "b"]})", true},
        MatchCase{R"({"tags.1": "b"})", R"({"tags": ["a", "b"]})", true},
        MatchCase{R"({"tags.0": "b"})", R"({"tags": ["a", "b"]})", false},
        MatchCase{R"({"a.b": 2})", R"({"a": [{"b": 1}, {"b": 2}]})", true},
        MatchCase{R"({"a.0.b": 1})", R"({"a": [{"b": 1}, {"b": 2}]})", true},
        // Without $elemMatch each condition may hold on a different element.
        MatchCase{R"({"a.b": {"$gt": 1, "$lt": 3}})", R"({"a": [{"b": 0}, {"b": 5}]})", true},
        MatchCase{R"({"a": {"$gt": 1, "$lt": 3}})", R"({"a": [0, 5]})", true},
        MatchCase{R"({"a": {"$elemMatch": {"$gt": 1, "$lt": 3}}})", R"({"a": [0, 5]})", false},
        MatchCase{R"({"a": {"$elemMatch": {"$gt": 1, "$lt": 3}}})", R"({"a": [0, 2]})", true},
        MatchCase{R"({"a": {"$elemMatch": {"b": 1, "c": 2}}})", R"({"a": [{"b": 1}, {"c": 2}]})", false},
        MatchCase{R"({"a": {"$elemMatch": {"b": 1, "c": 2}}})", R"({"a": [{"b": 1, "c": 2}]})", true},
        MatchCase{R"({"a": {"$size": 2}})", R"({"a": [1, 2]})", true},
        MatchCase{R"({"a": {"$all": [2, 1]}})", R"({"a": [1, 2, 3]})", true},
        // Whole sub-documents compare field by field, order included.
        MatchCase{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1, "y": 2}})", true},
        MatchCase{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", false},
        MatchCase{R"({"a": {"x": 1}})", R"({"a": {"x": 1, "y": 2}})", false},
        MatchCase{R"({"a.x": 1})", R"({"a": {"x": 1, "y": 2}})", true},
        // $exists, $type, logic.
        MatchCase{R"({"a": {"$exists": true}})", R"({"a": null})", true},
        MatchCase{R"({"a": {"$exists": false}})", R"({"a": null})", false},
        MatchCase{R"({"a.b": {"$exists": false}})", R"({"a": 1})", true},
        MatchCase{R"({"_id": {"$type": "null"}})", R"({"_id": null})", true},
        MatchCase{R"({"a": {"$type": "number"}})", R"({"a": {"$numberLong": "3"}})", true},
        MatchCase{R"({"a": {"$type": "string"}})", R"({"a": 3})", false},
        MatchCase{R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", true},
        MatchCase{R"({"$and": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", false},
        MatchCase{R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"c": 3})", true},
        MatchCase{R"({"a": {"$not": {"$gt": 5}}})", R"({"a": "x"})", true},
        MatchCase{R"({"a": {"$not": {"$gt": 5}}})", R"({"a": 6})", false},
        MatchCase{R"({"a": {"$not": {"$regularExpression": {"pattern": "^x", "options": ""}}}})",
                  R"({"a": "xy"})", false},
        MatchCase{R"({"$comment": "why", "a": 1})", R"({"a": 1})", true},
        MatchCase{R"({})", R"({"a": 1})", true}));

// A filter that must not compile, with the error code and a piece of the message. Only a piece is
// compared, so the rest of the wording may change freely.
struct ErrorCase {
  const char* filter;
  int code;
  const char* message_part;
};

class MatchErrors : public ::testing::TestWithParam<ErrorCase> {};

// No document is involved: these faults have to surface when the filter is compiled, before any
// matching. The assertion comes first because an error can only be read from a failed result.
TEST_P(MatchErrors, RefusedWithMongoError) {
  const auto& c = GetParam();
  Doc filter = Json(c.filter);
  auto m = Matcher::Compile(filter.get());
  ASSERT_FALSE(m.has_value()) << c.filter;
  EXPECT_EQ(m.error().code, c.code) << m.error().message;
  EXPECT_NE(m.error().message.find(c.message_part), std::string::npos) << m.error().message;
}

// Every row expects code 2 except the unclosed parenthesis, whose 51091 is the code Regex::Compile
// gives when PCRE2 rejects a pattern. The "$foo" rows differ only in where the operator stands,
// inside a field's condition or at the top of the filter, and each place has its own message.
INSTANTIATE_TEST_SUITE_P(
    Filters, MatchErrors,
    ::testing::Values(ErrorCase{R"({"a": {"$foo": 1}})", 2, "unknown operator: $foo"},
                      ErrorCase{R"({"$foo": 1})", 2, "unknown top level operator: $foo"},
                      ErrorCase{R"({"$where": "this.a == 1"})", 2, "$where is not supported"},
                      ErrorCase{R"({"a": {"$in": 1}})", 2, "$in needs an array"},
                      ErrorCase{R"({"$or": []})", 2, "must be a nonempty array"},
                      ErrorCase{R"({"$and": [1]})", 2, "full objects"},
                      ErrorCase{R"({"a": {"$regex": "(", "$options": ""}})", 51091, "Regular expression is invalid"},
                      ErrorCase{R"({"a": {"$not": 5}})", 2, "$not needs a regex or a document"},
                      ErrorCase{R"({"a": {"$type": "nope"}})", 2, "Unknown type name alias"},
                      ErrorCase{R"({"a": {"$size": -1}})", 2, "$size"},
                      ErrorCase{R"({"a": {"$elemMatch": 1}})", 2, "$elemMatch needs an Object"}));

// JSON text would read {$regex, $options} as a regular expression value, so
// these operator documents are built by hand.
TEST(MatchErrorsBuilt, RegexOperatorOptions) {
  // The brace strings open and close a sub-document, giving {a: {$regex: "a", $options: "q"}}. The
  // letter q is none of those Regex::Compile accepts, so its refusal must come through
  // Matcher::Compile with code and text intact.
  Doc bad_flag(BCON_NEW("a", "{", "$regex", BCON_UTF8("a"), "$options", BCON_UTF8("q"), "}"));
  auto m = Matcher::Compile(bad_flag.get());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code, 2);
  EXPECT_NE(m.error().message.find("invalid flag"), std::string::npos);

  // Options without a pattern have nothing to apply to and are refused rather than ignored.
  Doc lone_options(BCON_NEW("a", "{", "$options", BCON_UTF8("i"), "}"));
  m = Matcher::Compile(lone_options.get());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "$options needs a $regex");

  // The counterpart that must work: "^AB" matches "abc" only if the i given beside it reaches the
  // compiled pattern, so this fails if $options is accepted but dropped.
  Doc both(BCON_NEW("a", "{", "$regex", BCON_UTF8("^AB"), "$options", BCON_UTF8("i"), "}"));
  m = Matcher::Compile(both.get());
  ASSERT_TRUE(m.has_value());
  Doc doc(BCON_NEW("a", BCON_UTF8("abc")));
  EXPECT_TRUE(m->Matches(doc.get()));
}

// Compiling must fail with an ordinary error on a filter nested too deeply, since recursion
// without a limit could exhaust the stack.
TEST(MatcherLimits, DeepNestingIsRefusedNotRecursedInto) {
  // Built by hand: the JSON reader itself stops at a lower depth.
  Doc filter = Json(R"({"a": 1})");
  // Each round wraps the filter once more: {a: 1} becomes {$and: [{a: 1}]}, then {$and: [{$and:
  // [{a: 1}]}]}, up to 300 levels. The append copies the inner document's bytes, so filter can be
  // replaced at the end of the round. The array writes into its parent's buffer and has to be
  // closed before outer is used.
  for (int i = 0; i < 300; ++i) {
    Doc outer = NewDoc();
    bson_t arr;
    bson_append_array_begin(outer.get(), "$and", -1, &arr);
    bson_append_document(&arr, "0", -1, filter.get());
    bson_append_array_end(outer.get(), &arr);
    filter = std::move(outer);
  }
  auto m = Matcher::Compile(filter.get());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code, 2);
  std::string fine = R"({"a": 1})";
  // The other side of the limit: 20 levels of $or, which is 40 levels of JSON because each adds an
  // object and an array, must compile and still match through to the innermost condition. The
  // limit itself may lie anywhere between the two depths without changing this test.
  for (int i = 0; i < 20; ++i) fine = R"({"$or": [)" + fine + "]}";
  Doc ok = Json(fine), doc = Json(R"({"a": 1})");
  auto m2 = Matcher::Compile(ok.get());
  ASSERT_TRUE(m2.has_value());
  EXPECT_TRUE(m2->Matches(doc.get()));
}

// EqualityFields may list only conditions that hold for every matching document. That admits name,
// n through its $eq, and k, because all branches of an $and must hold. It leaves out z, a range;
// o, which stands under $or, even though that has a single branch here; and r, since a regular
// expression accepts many values.
TEST(MatcherEqualities, TopLevelAndAndedEqualitiesOnly) {
  Doc filter = Json(R"({"name": "x", "n": {"$eq": 3}, "$and": [{"k": 1}, {"z": {"$gt": 1}}],
                        "$or": [{"o": 1}], "r": {"$regularExpression": {"pattern": "a", "options": ""}}})");
  auto m = Matcher::Compile(filter.get());
  ASSERT_TRUE(m.has_value());
  std::vector<std::string> names;
  for (const auto& [path, value] : m->EqualityFields()) names.push_back(path);
  // The comparison is of ordered lists, so the paths must also come out in the filter's order.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "n", "k"}));
}

// The filter lives only inside the lambda and is freed when it returns, so everything used below
// must rest on what the matcher itself keeps. A matcher that merely pointed into the filter's
// bytes would read freed memory here.
TEST(MatcherLifetime, OutlivesTheFilterDocument) {
  auto m = [] {
    Doc filter = Json(R"({"name": {"$regex": "^a", "$options": "i"}, "v": "keep"})");
    return *Matcher::Compile(filter.get());
  }();
  Doc doc = Json(R"({"name": "Alice", "v": "keep"})");
  // Uses both kinds of kept state: the compiled pattern with its i option, which lets "^a" match
  // "Alice", and the string compared with v.
  EXPECT_TRUE(m.Matches(doc.get()));
  auto eqs = m.EqualityFields();
  // The condition on name is a regular expression and so no equality, which leaves v alone.
  // Asserted because the next line reads the first entry.
  ASSERT_EQ(eqs.size(), 1u);
  // The value holds a bare pointer to its text, so this read shows whether the text outlived the
  // filter. m is still alive at this point.
  EXPECT_EQ(std::string(eqs[0].second.value.v_utf8.str), "keep");
}

}  // namespace
}  // namespace docstore
