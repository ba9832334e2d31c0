/*
 * Keeps header fields in a flat list in the order added, with lookups that scan it ignoring case.
 */
#include "lib/http/headers.h"

#include <algorithm>

namespace tv::http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? tv::text::UpperChar(c) : tv::text::LowerChar(c);
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The old fields are gone before the new one is copied, so the value must not be a view into a
  // field of this name.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
}

// The view points into the stored field and holds only until the fields change.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.name, name)) return f.value;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  return out;
}

std::vector<const Field*> Headers::WireOrder() const {
  std::vector<const Field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(&f);
  // Stable, so repeated fields such as Set-Cookie keep their order; in byte order capitals come
  // before small letters.
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

}  // namespace tv::http
