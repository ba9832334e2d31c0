#pragma once
// One tarnvale-docstore for a whole test program, the process's database
// session on a database of the running test's own, and plain reads and
// writes in extended JSON to plant and inspect documents.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tv::testkit {

// Starts the store on first use and connects the session to a database
// named after the running test. Empty when ready, else why the test skips.
std::string UseFreshDatabase();

// Extended JSON in ({"$date": ...}, {"$oid": ...}); the error says why not.
std::expected<void, std::string> InsertJson(const char* coll, std::string_view doc);
// The matching documents in relaxed extended JSON, in stored order.
std::vector<nlohmann::json> FindJson(const char* coll, std::string_view filter = "{}");

// {"$date": {"$numberLong": "<ms>"}} for a Unix time in milliseconds.
std::string DateJson(long long unix_ms);

}  // namespace tv::testkit
