#pragma once
// Tests write documents as extended JSON text.
#include "docstore/engine/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace docstore::testing {

inline Doc Json(const std::string& text) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
  EXPECT_NE(b, nullptr) << "bad test JSON: " << text << ": " << err.message;
  return Doc(b ? b : bson_new());
}

inline std::string Canonical(const bson_t* b) {
  char* s = bson_as_canonical_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// Both texts through the same parser, so that spacing does not matter.
inline std::string Canonical(const std::string& text) { return Canonical(Json(text).get()); }

// The first value of a one-field document such as {"v": 1}.
inline bson_value_t FirstValue(const bson_t* b) {
  bson_iter_t it;
  bson_iter_init(&it, b);
  bson_iter_next(&it);
  return *bson_iter_value(&it);
}

}  // namespace docstore::testing
