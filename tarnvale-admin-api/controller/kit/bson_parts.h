#pragma once
// Pieces of store documents that the kit's files share; not for handlers.
#include <bson/bson.h>

#include <string_view>
#include <vector>

#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::kit {

inline void AppendText(bson_t* d, const char* key, std::string_view v) {
  bson_append_utf8(d, key, -1, v.data(), static_cast<int>(v.size()));
}

// The "sort" option; nothing for no keys.
inline void AppendSort(bson_t* opts, const std::vector<Sort>& sort) {
  if (sort.empty()) return;
  bson_t s;
  bson_append_document_begin(opts, "sort", -1, &s);
  for (const Sort& k : sort) bson_append_int32(&s, k.field, -1, k.order);
  bson_append_document_end(opts, &s);
}

}  // namespace tadmin::controller::kit
