/*
 * Judges an annotation map in two passes: the form of the keys, then the total size. Both passes
 * add to one list, so a caller gets the key messages in map order with the size message last,
 * joined into a single error.
 */
#include <cctype>

#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/qualified_name.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace tadmin::common::zel::pkg::config::v1::validation {

util::errors::Result<void> ValidateAnnotations(const StringMap& annotations) {
  std::vector<std::string> errs;
  // Keys are checked lower-cased and reported as written.
  for (const auto& [key, value] : annotations) {
    for (const auto& m : IsQualifiedName(tv::text::Lower(key))) {
      errs.push_back("annotation key " + key + " is invalid: " + m);
    }
  }
  if (auto r = ValidateAnnotationsSize(annotations); !r) errs.push_back(r.error().What());
  if (auto e = JoinErrors(errs)) return util::errors::Fail(*e);
  return {};
}

util::errors::Result<void> ValidateAnnotationsSize(const StringMap& annotations) {
  std::size_t size = 0;
  // Lengths are in bytes, and a total equal to the limit passes: with 262144 as the limit, key "k"
  // may carry a value of 262143 bytes.
  for (const auto& [key, value] : annotations) size += key.size() + value.size();
  if (size <= kAnnotationsTotalSizeLimit) return {};
  return util::errors::Fail("annotations size " + std::to_string(size) + " is larger than limit " +
                            std::to_string(kAnnotationsTotalSizeLimit));
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
