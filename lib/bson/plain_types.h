#pragma once
// libbson declares bson_t and bson_value_t with an alignment attribute on
// the typedef. g++ drops that attribute from a template argument, with a
// warning, so std::vector<bson_value_t> is already std::vector<_bson_value_t>.
// These names are the structs themselves: a template of them is the same
// type as before and converts freely to and from libbson's names.
#include <bson/bson.h>

namespace tv::bson {

// Its attribute changes nothing: the struct's own alignment is the same.
using Value = _bson_value_t;
static_assert(alignof(Value) == alignof(bson_value_t) && sizeof(Value) == sizeof(bson_value_t));

// Without its 128-byte alignment: for pointers, never for a bson_t stored
// by value in a container.
using Document = _bson_t;

}  // namespace tv::bson
