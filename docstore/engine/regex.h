#pragma once
// Regular expressions with MongoDB's options (i, m, s, x), through PCRE2,
// JIT-compiled where PCRE2 offers it. A match is bounded in work (match and
// depth limits): one that runs past the bound does not count as "no match"
// but fails the query, through TakeRegexFailure.
#include "docstore/engine/engine.h"

#include <optional>

namespace docstore {

class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern, std::string_view options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool Matches(std::string_view subject) const;
  // Strings by the pattern; a stored regular expression by identity.
  bool MatchesValue(const bson_value_t& v) const;

 private:
  Regex() = default;
  void* code_ = nullptr;  // pcre2_code_8
  std::string pattern_, options_;
};

// The failure of a match on this thread since the last call (a match that
// exceeded its work bound), if any; clears it.
std::optional<Error> TakeRegexFailure();

}  // namespace docstore
