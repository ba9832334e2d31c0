#pragma once
// Header fields of a request or an answer. Names are kept exactly as they
// were set (no case normalisation); lookups ignore case, as HTTP does.
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/ascii_case.h"

namespace tv::http {

using tv::text::EqualsIgnoreCase;

// The name's usual spelling: a capital at the start and after each '-', the
// rest in lower case ("x-forwarded-FOR" -> "X-Forwarded-For").
std::string CanonicalHeaderKey(std::string_view name);

struct Field {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // Replaces every field of that name (any case) by one field named exactly `name`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field named exactly `name`; earlier fields of the name stay.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of the name, or empty text when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  // The fields in the order they go on the wire: by name in byte order,
  // fields of the same name in the order they were added.
  std::vector<const Field*> WireOrder() const;

 private:
  std::vector<Field> fields_;
};

}  // namespace tv::http
