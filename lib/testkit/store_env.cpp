/*
 * Lets tests plant and inspect documents in a real store process. TheStore starts that process on
 * first use and keeps either it or the reason for its absence, so a failed start is not tried
 * again but reported to each later caller. UseFreshDatabase then points the session at the running
 * test's database; InsertJson and FindJson work through that session and need it connected first.
 */
#include "lib/testkit/store_env.h"

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <filesystem>
#include <memory>

#include "lib/mongo/session.h"
#include "lib/testkit/docstore_process.h"

namespace tv::testkit {
namespace {

struct Store {
  std::unique_ptr<DocstoreProcess> process;
  std::string why;
};

Store& TheStore() {
  static Store store = [] {
    Store s;
    if (!std::filesystem::exists(DocstoreBinary())) {
      s.why = "tarnvale-docstore is not built at " + DocstoreBinary();
      return s;
    }
    auto p = DocstoreProcess::Start();
    if (p) s.process = std::move(*p);
    else s.why = "tarnvale-docstore did not start: " + p.error();
    return s;
  }();
  return store;
}

// The caller owns the result and must bson_destroy it. Malformed JSON gives null, with the reason
// in *error unless error is null.
bson_t* Parse(std::string_view json, std::string* error) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  if (!b && error) *error = err.message;
  return b;
}

}  // namespace

std::string UseFreshDatabase() {
  Store& s = TheStore();
  if (!s.process) return s.why;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string db = info ? std::string("t_") + info->test_suite_name() + "_" + info->name() : "t_store";
  // Parameterised tests have slashes in their names: suite Inst/Suite with test Case/0 becomes
  // t_Inst_Suite_Case_0.
  for (char& c : db)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  // MongoDB database names must be shorter than 64 bytes.
  if (db.size() > 60) db.resize(60);
  auto r = tv::mongo::Connect({s.process->Url(db), db, 10, 50});
  return r ? std::string() : "cannot reach tarnvale-docstore: " + r.error();
}

std::expected<void, std::string> InsertJson(const char* coll, std::string_view doc) {
  std::string error;
  bson_t* b = Parse(doc, &error);
  if (!b) return std::unexpected(error);
  auto r = tv::mongo::InsertOne(coll, b);
  bson_destroy(b);
  if (!r) return std::unexpected(r.error().text);
  return {};
}

std::vector<nlohmann::json> FindJson(const char* coll, std::string_view filter) {
  std::vector<nlohmann::json> out;
  bson_t* f = Parse(filter, nullptr);
  // An unreadable filter gives an empty list, as a failed query does below, so an empty result
  // alone does not prove that nothing matched.
  if (!f) return out;
  auto docs = tv::mongo::FindAll(coll, f);
  bson_destroy(f);
  if (!docs) return out;
  for (const auto& d : *docs) {
    char* text = bson_as_relaxed_extended_json(d.get(), nullptr);
    out.push_back(nlohmann::json::parse(text));
    bson_free(text);
  }
  return out;
}

std::string DateJson(long long unix_ms) {
  return R"({"$date":{"$numberLong":")" + std::to_string(unix_ms) + R"("}})";
}

}  // namespace tv::testkit
