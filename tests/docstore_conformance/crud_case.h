#pragma once
// One case of a drivers' CRUD test file, run against a server through libmongoc.
#include <bson/bson.h>

#include <ostream>
#include <string>
#include <vector>

namespace docstore::conformance {

struct CaseRef {
  std::string file;   // full path
  int index = -1;     // position in the file's "tests"
  std::string name;   // test name: file stem and description
  std::string problem;  // set when the cases could not be listed
};

// Test names, instead of bytes, in gtest's parameter printouts.
inline void PrintTo(const CaseRef& c, std::ostream* os) { *os << c.file << " #" << c.index; }

// Every case of every *.json file of the folder, in name order.
std::vector<CaseRef> ListCases(const std::string& folder);

struct CaseOutcome {
  bool skipped = false;
  std::string skip_reason;
  std::vector<std::string> failures;
};

// server_version: the server's buildInfo version, e.g. "6.0.0".
CaseOutcome RunCase(const CaseRef& ref, const std::string& uri, const std::string& server_version);

}  // namespace docstore::conformance
