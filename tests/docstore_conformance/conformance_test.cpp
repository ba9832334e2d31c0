// Runs the drivers' CRUD cases from ../shared/mongo-crud-tests against a
// tarnvale-docstore started for this test, through libmongoc.
#include "lib/testkit/docstore_process.h"
#include "tests/docstore_conformance/crud_case.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string_view>
#include <mongoc/mongoc.h>

namespace docstore::conformance {
namespace {

const std::string kFolder = std::string(TV_SOURCE_DIR) + "/../shared/mongo-crud-tests";

std::string ServerVersion(const std::string& uri) {
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  bson_t cmd = BSON_INITIALIZER, reply;
  BSON_APPEND_INT32(&cmd, "buildInfo", 1);
  bson_error_t err;
  std::string version;
  if (mongoc_client_command_simple(c, "admin", &cmd, nullptr, &reply, &err)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &reply, "version") && BSON_ITER_HOLDS_UTF8(&it)) version = bson_iter_utf8(&it, nullptr);
  }
  bson_destroy(&reply);
  bson_destroy(&cmd);
  mongoc_client_destroy(c);
  return version;
}

class CrudConformance : public ::testing::TestWithParam<CaseRef> {
 protected:
  static void SetUpTestSuite() { mongoc_init(); }
};

// The cases are data beside the project, not in it: a clone on its own skips
// them, where CI, which always has them, must not.
bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

TEST_P(CrudConformance, MatchesExpectedResults) {
  const CaseRef& ref = GetParam();
  if (ref.name == "MissingFolder" && !UnderCi())
    GTEST_SKIP() << ref.problem << ": the cases are expected there, beside the project (under CI=true this fails)";
  ASSERT_TRUE(ref.problem.empty()) << ref.problem;
  auto server = tv::testkit::DocstoreProcess::Start();
  ASSERT_TRUE(server.has_value()) << server.error();
  std::string version = ServerVersion((*server)->Url());
  ASSERT_FALSE(version.empty()) << "buildInfo did not answer a version";
  CaseOutcome out = RunCase(ref, (*server)->Url(), version);
  if (out.skipped) GTEST_SKIP() << out.skip_reason;
  for (const auto& f : out.failures) ADD_FAILURE() << f;
  if (!out.failures.empty()) std::cerr << "docstore log:\n" << (*server)->Output() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Crud, CrudConformance, ::testing::ValuesIn(ListCases(kFolder)),
                         [](const ::testing::TestParamInfo<CaseRef>& info) { return info.param.name; });

}  // namespace
}  // namespace docstore::conformance
