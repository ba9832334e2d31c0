#pragma once
// Helpers shared by the engine's parts: type brackets and numbers.
#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace docstore {

// MongoDB's canonical type order; values of one bracket compare by value.
int TypeRank(bson_type_t t);
bool IsNumber(bson_type_t t);
// Any number as a double (decimal128 through its text form).
double NumberAsDouble(const bson_value_t& v);
// The value as an int64 when it is an integral number that fits.
bool NumberAsInt64(const bson_value_t& v, int64_t* out);
std::string_view StringOf(const bson_value_t& v);
// Iterator over a borrowed document or array value.
bool InitIterOf(bson_iter_t* it, const bson_value_t& v);
// A short JSON text of a value, for error messages.
std::string ValueToJson(const bson_value_t& v);
// The type's name as the server's messages and $type give it ("missing" for none).
const char* TypeName(bson_type_t t);

}  // namespace docstore
