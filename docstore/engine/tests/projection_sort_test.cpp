/*
 * Checks how projections shape a document and how sort specifications order a list. The projection
 * tests compile a spec and apply it, compare the bytes with those from a $project stage, and set
 * the lenient Apply against ApplyChecked, which reports errors. The sort tests go through
 * SortedIds, which sorts with SortSpec::Compare and at the same time checks that the strings from
 * SortSpec::Key agree with it.
 */
#include "docstore/engine/engine.h"
#include "docstore/engine/tests/bson_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace docstore {
namespace {

using testing::Canonical;
using testing::Json;

struct ProjectionCase {
  const char* spec;
  const char* doc;
  const char* expected;
};

class ProjectionTable : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectionTable, ShapesTheDocument) {
  const auto& c = GetParam();
  Doc spec = Json(c.spec), doc = Json(c.doc);
  auto p = Projection::Compile(spec.get());
  ASSERT_TRUE(p.has_value()) << p.error().message;
  // The document returned by Apply is a temporary that lives to the end of this statement, long
  // enough for Canonical to read it through the raw pointer.
  EXPECT_EQ(Canonical(p->Apply(doc.get()).get()), Canonical(c.expected)) << c.spec;
}

// _id stays unless it is switched off, even in an inclusion. A spec with only "_id" takes its mode
// from that value: 0 keeps the other fields, 1 drops them. Inside arrays the two modes treat
// scalars differently: {"a.b": 1} on [{"b": 1, "c": 2}, {"c": 3}, 7] leaves [{"b": 1}, {}] and
// loses the 7, while {"a.c": 0} keeps the 7.
INSTANTIATE_TEST_SUITE_P(
    Specs, ProjectionTable,
    ::testing::Values(
        ProjectionCase{R"({"password": 0})", R"({"_id": 1, "name": "a", "password": "p"})", R"({"_id": 1, "name": "a"})"},
        ProjectionCase{R"({"password": 0, "_id": 0})", R"({"_id": 1, "name": "a", "password": "p"})", R"({"name": "a"})"},
        ProjectionCase{R"({"name": 1})", R"({"_id": 1, "name": "a", "x": 2})", R"({"_id": 1, "name": "a"})"},
        ProjectionCase{R"({"name": 1, "_id": 0})", R"({"_id": 1, "name": "a", "x": 2})", R"({"name": "a"})"},
        ProjectionCase{R"({"_id": 0})", R"({"_id": 1, "name": "a"})", R"({"name": "a"})"},
        ProjectionCase{R"({"_id": 1})", R"({"_id": 1, "name": "a"})", R"({"_id": 1})"},
        ProjectionCase{"{}", R"({"_id": 1, "name": "a"})", R"({"_id": 1, "name": "a"})"},
        // Fields come out in the document's order, not the projection's.
        ProjectionCase{R"({"b": 1, "a": true})", R"({"_id": 1, "a": 1, "b": 2, "c": 3})", R"({"_id": 1, "a": 1, "b": 2})"},
        ProjectionCase{R"({"a.b": 1})", R"({"_id": 1, "a": {"b": 1, "c": 2}, "d": 3})", R"({"_id": 1, "a": {"b": 1}})"},
        ProjectionCase{R"({"a.b": 1})", R"({"_id": 1, "a": [{"b": 1, "c": 2}, {"c": 3}, 7]})", R"({"_id": 1, "a": [{"b": 1}, {}]})"},
        ProjectionCase{R"({"a.c": 0})", R"({"_id": 1, "a": [{"b": 1, "c": 2}, 7]})", R"({"_id": 1, "a": [{"b": 1}, 7]})"},
        ProjectionCase{R"({"a": {"b": 1}})", R"({"_id": 1, "a": {"b": 1, "c": 2}})", R"({"_id": 1, "a": {"b": 1}})"},
        ProjectionCase{R"({"missing": 1})", R"({"_id": 1, "a": 1})", R"({"_id": 1})"},
        ProjectionCase{R"({"n": "$a", "_id": 0})", R"({"_id": 1, "a": 5})", R"({"n": 5})"}));

// Top-level fields kept or left out are copied as they stand rather than
// through the document's value tree: the bytes must be the ones $project,
// which always builds the tree, gives.
TEST(Projection, TopLevelFieldsAsTheTreeGivesThem) {
  // Includes an empty field name, the name "dup" twice, a null and nested arrays, where a plain
  // copy and a rebuilt tree could most easily differ.
  const char* doc = R"({"_id": {"$oid": "5db002504da8ad2e24d0052d"}, "accountId": "a1", "status": 2,
      "createTime": {"$date": "2026-12-17T10:00:00Z"}, "n": {"$numberLong": "7"}, "d": 1.5, "z": null,
      "sub": {"x": 1, "y": [1, {"k": "v"}]}, "arr": [[1], {"a": 2}], "b": true, "": "empty", "dup": 1, "dup": 2})";
  // Covers both modes, whole subdocuments and arrays, a field that is absent, and _id flags that
  // differ from the mode of the rest, one of them written as the double 0.0.
  for (const char* spec : {R"({"accountId": 1, "status": 1, "createTime": 1, "_id": 0})", R"({"sub": 1})",
                           R"({"arr": true, "dup": 1})", R"({"sub": 0, "_id": 0})", R"({"dup": 0})",
                           R"({"_id": 1})", R"({"_id": 0})", R"({"missing": 1})", R"({"status": 1, "_id": 0.0})",
                           R"({"d": 0, "_id": 1})"}) {
    Doc p = Json(spec), d = Json(doc);
    auto find = Projection::Compile(p.get());
    ASSERT_TRUE(find.has_value()) << find.error().message;
    // Builds the pipeline [{"$project": spec}] by hand. The inner document has to be closed with
    // bson_append_document_end before stages is read.
    bson_t stages = BSON_INITIALIZER, stage;
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &stage);
    BSON_APPEND_DOCUMENT(&stage, "$project", p.get());
    bson_append_document_end(&stages, &stage);
    auto project = Pipeline::Compile(&stages);
    // Freed ahead of the assertion so that a failure does not leak it. Run comes later, so the
    // compiled pipeline must not point into these bytes.
    bson_destroy(&stages);
    ASSERT_TRUE(project.has_value()) << project.error().message;
    std::vector<Doc> in;
    // Run takes over its input, and d is needed again below for both forms of the projection, so a
    // copy goes in.
    in.push_back(CopyDoc(d.get()));
    auto tree = project->Run(std::move(in));
    ASSERT_TRUE(tree.has_value() && tree->size() == 1) << spec;
    auto checked = find->ApplyChecked(d.get());
    ASSERT_TRUE(checked.has_value()) << spec;
    const Doc lenient = find->Apply(d.get());
    // The cast gives both pointers the type const Doc*; without one common type the braced list
    // would not compile.
    for (const Doc* got : {static_cast<const Doc*>(&*checked), &lenient}) {
      const bson_t* want = (*tree)[0].get();
      // The lengths must be equal before memcmp, which reads want->len bytes from both documents.
      ASSERT_EQ((*got)->len, want->len) << spec << ": " << Canonical(got->get()) << " vs " << Canonical(want);
      EXPECT_EQ(0, std::memcmp(bson_get_data(got->get()), bson_get_data(want), want->len)) << spec;
    }
  }
}

struct ProjectionError {
  const char* spec;
  int code;
  const char* message_part;
};

class ProjectionErrors : public ::testing::TestWithParam<ProjectionError> {};

TEST_P(ProjectionErrors, RefusedWithMongoError) {
  Doc spec = Json(GetParam().spec);
  // The refusals come from Compile alone, so a bad spec fails whether or not there is a document
  // to apply it to.
  auto p = Projection::Compile(spec.get());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().code, GetParam().code);
  EXPECT_NE(p.error().message.find(GetParam().message_part), std::string::npos) << p.error().message;
}

// In a mixed spec the first field sets the mode and the later one is reported: {"a": 1, "b": 0}
// blames b as an exclusion, and the reverse order blames b as an inclusion under another code. A
// path also collides with its own parent, as "a.b" does after "a".
INSTANTIATE_TEST_SUITE_P(
    Specs, ProjectionErrors,
    ::testing::Values(ProjectionError{R"({"a": 1, "b": 0})", 31254, "Cannot do exclusion on field b in inclusion projection"},
                      ProjectionError{R"({"a": 0, "b": 1})", 31253, "Cannot do inclusion on field b in exclusion projection"},
                      ProjectionError{R"({"a": 1, "a.b": 1})", 31249, "Path collision at a.b"},
                      ProjectionError{R"({"a": {}})", 51270, "empty sub-projection"},
                      ProjectionError{R"({"a.$": 1})", 2, "positional projection"}));

TEST(Projection, FailingComputedFieldNeverWidensTheResult) {
  // "name" holds a string, so the $add compiles but fails once it meets this document.
  Doc spec = Json(R"({"name": 1, "n": {"$add": ["$name", 1]}})");
  Doc doc = Json(R"({"_id": 1, "name": "a", "password": "secret"})");
  auto p = Projection::Compile(spec.get());
  ASSERT_TRUE(p.has_value());
  // Apply has no way to report the failure, so it leaves out "n" and keeps the rest of the
  // inclusion. "password" must not appear, as it would if the error made it fall back to the whole
  // document.
  EXPECT_EQ(Canonical(p->Apply(doc.get()).get()), Canonical(R"({"_id": 1, "name": "a"})"));
  auto checked = p->ApplyChecked(doc.get());
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().code, 14);
}

// Sorting: missing sorts as null, arrays by their smallest element going up
// and their largest going down, numbers across types, type order between types.
std::vector<int> SortedIds(const char* spec, const std::vector<const char*>& docs) {
  Doc s = Json(spec);
  auto sort = SortSpec::Compile(s.get());
  // gtest's ASSERT macros work only in functions returning void, so this check does not stop the
  // helper. Callers must pass a spec that compiles.
  EXPECT_TRUE(sort.has_value());
  std::vector<Doc> ds;
  for (const char* d : docs) ds.push_back(Json(d));
  // A stable sort keeps equal documents in input order, which lets the tests predict where ties
  // end up.
  std::stable_sort(ds.begin(), ds.end(), [&](const Doc& a, const Doc& b) { return sort->Compare(a.get(), b.get()) < 0; });
  // The precomputed keys must give the same order.
  for (size_t i = 0; i + 1 < ds.size(); ++i) {
    // Only the sign counts: Compare and string comparison may give different magnitudes.
    // Neighbours in sorted order are checked, and equal documents must have identical keys, not
    // merely close ones.
    int by_compare = sort->Compare(ds[i].get(), ds[i + 1].get());
    int by_key = sort->Key(ds[i].get()).compare(sort->Key(ds[i + 1].get()));
    EXPECT_EQ(by_compare < 0, by_key < 0) << spec << " at " << i;
    EXPECT_EQ(by_compare == 0, by_key == 0) << spec << " at " << i;
  }
  std::vector<int> ids;
  // Reads the 32-bit member without looking at the type, so each test document needs an _id that
  // is a small integer.
  for (const auto& d : ds) ids.push_back(ValuesAtPath(d.get(), "_id")[0].value.v_int32);
  return ids;
}

TEST(SortSpec, MixedTypesFollowTypeOrder) {
  std::vector<const char*> docs = {R"({"_id": 1, "v": "text"})", R"({"_id": 2, "v": 10})",
                                   R"({"_id": 3})",              R"({"_id": 4, "v": null})",
                                   R"({"_id": 5, "v": {"$numberLong": "3"}})",
                                   R"({"_id": 6, "v": 2.5})",     R"({"_id": 7, "v": true})",
                                   R"({"_id": 8, "v": {"$date": "2024-01-01T00:00:00Z"}})",
                                   R"({"_id": 9, "v": {"$oid": "5f0000000000000000000001"}})",
                                   R"({"_id": 10, "v": {"k": 1}})"};
  // Documents 3 and 4, missing and null, tie at the front. Numbers follow by value whatever their
  // type: 2.5, the 64-bit 3, then 10. After them come string, object, ObjectId, boolean and date.
  EXPECT_EQ(SortedIds(R"({"v": 1})", docs), (std::vector<int>{3, 4, 6, 5, 2, 1, 10, 9, 7, 8}));
  // The reverse of the list above except for the tie: 3 still precedes 4, because the stable sort
  // keeps their input order.
  EXPECT_EQ(SortedIds(R"({"v": -1})", docs), (std::vector<int>{8, 7, 9, 10, 1, 2, 5, 6, 3, 4}));
}

TEST(SortSpec, ArraysSortByMinAscendingAndMaxDescending) {
  std::vector<const char*> docs = {R"({"_id": 1, "v": [5, 1]})", R"({"_id": 2, "v": 3})", R"({"_id": 3, "v": [4, 9]})"};
  // Going up, the arrays count as 1 and 4 with the plain 3 between them. Going down they count as
  // 5 and 9, so document 3 comes first and document 1 overtakes document 2.
  EXPECT_EQ(SortedIds(R"({"v": 1})", docs), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(SortedIds(R"({"v": -1})", docs), (std::vector<int>{3, 1, 2}));
}

TEST(SortSpec, CompoundKeysAndDottedPaths) {
  std::vector<const char*> docs = {R"({"_id": 1, "a": {"b": 2}, "c": 1})", R"({"_id": 2, "a": {"b": 1}, "c": 5})",
                                   R"({"_id": 3, "a": {"b": 2}, "c": 9})"};
  // Documents 1 and 3 tie on a.b at 2, so "c" decides between them: 1 before 9 going up here, 9
  // before 1 in the next check.
  EXPECT_EQ(SortedIds(R"({"a.b": -1, "c": 1})", docs), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(SortedIds(R"({"a.b": 1, "c": -1})", docs), (std::vector<int>{2, 3, 1}));
}

TEST(SortSpec, RefusesBadDirections) {
  Doc bad = Json(R"({"a": 2})");
  auto s = SortSpec::Compile(bad.get());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, 15975);
  Doc empty = Json("{}");
  // An empty spec is no error; it compiles and reports itself as empty, so a caller can skip
  // sorting.
  EXPECT_TRUE(SortSpec::Compile(empty.get())->Empty());
}

}  // namespace
}  // namespace docstore
