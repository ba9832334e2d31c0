#pragma once
// The optional ".env" file both programs merge into their environment at
// start-up, before any setting is read.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::envfile {

// Assignments in file order; a key given twice keeps its last value.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Looks a name up in the environment the file is merged into; nullopt when
// the variable is absent (an empty value is present).
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// Parses a whole file. A reference $NAME or ${NAME} takes the value the
// variable ends up with: the environment's when present, else an earlier
// assignment in the file, else empty. The error names the line that failed.
std::expected<Entries, std::string> Parse(std::string_view text, const Lookup& env);

// Merges the file at path into the process environment: each key is set
// only when no variable of that name exists, even an empty one. A missing or
// malformed file changes nothing; the error says why, callers may ignore it.
std::expected<void, std::string> Load(const std::string& path = ".env");

}  // namespace tv::envfile
