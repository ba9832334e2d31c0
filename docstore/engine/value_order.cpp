/*
 * Defines the ordering of BSON values across types, along with the conversions and text helpers
 * that go with it. CompareValues first compares type ranks and looks at contents only when they
 * are equal, handing numbers to CompareNumbers and containers to CompareDocs, which calls back
 * into CompareValues for nested values. Results are -1, 0 or 1. NaN gets a fixed place below other
 * numbers, so sorting has a defined answer for it.
 */
#include "docstore/engine/value_order.h"

#include "docstore/engine/engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace docstore {

// Types with the same rank compare by content: the four numeric types share 10, strings and
// symbols share 15. CompareValues then switches on the left type alone, so types put on one rank
// need a comparison that can read either of them.
int TypeRank(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY: return -1;
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED: return 0;
    case BSON_TYPE_NULL: return 5;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: return 15;
    case BSON_TYPE_DOCUMENT: return 20;
    case BSON_TYPE_ARRAY: return 25;
    case BSON_TYPE_BINARY: return 30;
    case BSON_TYPE_OID: return 35;
    case BSON_TYPE_BOOL: return 40;
    case BSON_TYPE_DATE_TIME: return 45;
    case BSON_TYPE_TIMESTAMP: return 47;
    case BSON_TYPE_REGEX: return 50;
    case BSON_TYPE_DBPOINTER: return 55;
    case BSON_TYPE_CODE: return 60;
    case BSON_TYPE_CODEWSCOPE: return 65;
    case BSON_TYPE_MAXKEY: return 127;
  }
  return 0;
}

bool IsNumber(bson_type_t t) {
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE ||
         t == BSON_TYPE_DECIMAL128;
}

// Goes through the decimal's text form. The special values are matched by name, and the rest is
// rounded to a double by strtod.
static double DecimalAsDouble(const bson_decimal128_t& d) {
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, text);
  if (std::strcmp(text, "NaN") == 0 || std::strcmp(text, "-NaN") == 0) return NAN;
  if (std::strcmp(text, "Infinity") == 0) return INFINITY;
  if (std::strcmp(text, "-Infinity") == 0) return -INFINITY;
  return std::strtod(text, nullptr);
}

// Gives 0 for a value that is not numeric, so callers that must tell the two apart check IsNumber
// first.
double NumberAsDouble(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32: return v.value.v_int32;
    case BSON_TYPE_INT64: return static_cast<double>(v.value.v_int64);
    case BSON_TYPE_DOUBLE: return v.value.v_double;
    case BSON_TYPE_DECIMAL128: return DecimalAsDouble(v.value.v_decimal128);
    default: return 0;
  }
}

// Succeeds when the value is a whole number within int64 range: 5.0 gives 5, while 5.5, NaN and
// infinities give false. On failure *out is left unchanged.
bool NumberAsInt64(const bson_value_t& v, int64_t* out) {
  switch (v.value_type) {
    case BSON_TYPE_INT32: *out = v.value.v_int32; return true;
    case BSON_TYPE_INT64: *out = v.value.v_int64; return true;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: {
      double d = NumberAsDouble(v);
      // The range is tested before the cast, which is undefined for values outside it. The lower
      // bound, -2^63, is itself an int64 and allowed; the upper bound, 2^63, is one too large and
      // excluded.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0)
        return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

// The view borrows the value's memory and uses the stored length, so embedded zero bytes are kept.
// Other types give an empty view.
std::string_view StringOf(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_UTF8) return {v.value.v_utf8.str, v.value.v_utf8.len};
  if (v.value_type == BSON_TYPE_SYMBOL) return {v.value.v_symbol.symbol, v.value.v_symbol.len};
  return {};
}

// Arrays are read through v_doc as well, since libbson stores both kinds of container there. On
// false the iterator is not set up and must not be used.
bool InitIterOf(bson_iter_t* it, const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) return false;
  return bson_iter_init_from_data(it, v.value.v_doc.data, v.value.v_doc.data_len);
}

// libbson prints whole documents, so the value is wrapped under the key "v" and cut out again.
std::string ValueToJson(const bson_value_t& v) {
  bson_t tmp = BSON_INITIALIZER;
  bson_append_value(&tmp, "v", 1, &v);
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&tmp, &len);
  std::string s = json ? json : "";
  bson_free(json);
  bson_destroy(&tmp);
  // "{ "v" : X }"
  auto colon = s.find(':');
  if (colon == std::string::npos || s.size() < colon + 4) return s;
  return s.substr(colon + 2, s.size() - colon - 4);
}

const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binData";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "javascriptWithScope";
    case BSON_TYPE_INT32: return "int";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "long";
    case BSON_TYPE_DECIMAL128: return "decimal";
    case BSON_TYPE_MINKEY: return "minKey";
    case BSON_TYPE_MAXKEY: return "maxKey";
    default: return "missing";
  }
}

static int Sign(int64_t x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }

// Exact comparison of a double with an int64, beyond 2^53 too.
static int CompareDoubleInt(double d, int64_t i) {
  // Each early return also guards the cast below, which needs a finite value within int64 range.
  if (std::isnan(d)) return -1;
  if (d < -9223372036854775808.0) return -1;
  if (d >= 9223372036854775808.0) return 1;
  // Comparing as integers avoids rounding i: 9007199254740993 converted to double would become
  // 9007199254740992 and look equal to it. When the whole parts agree the fraction decides, so 5.5
  // is above 5 and -5.5 below -5.
  auto t = static_cast<int64_t>(d);
  if (t != i) return t < i ? -1 : 1;
  double frac = d - static_cast<double>(t);
  return frac < 0 ? -1 : frac > 0 ? 1 : 0;
}

// NaN equals NaN and is below everything else. Plain < and > would be false both ways and make NaN
// seem equal to every number.
static int CompareDoubles(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb ? 0 : na ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

static int CompareNumbers(const bson_value_t& a, const bson_value_t& b) {
  bool ai = a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64;
  bool bi = b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64;
  int64_t x = 0, y = 0;
  if (ai && bi) {
    NumberAsInt64(a, &x);
    NumberAsInt64(b, &y);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ai && b.value_type == BSON_TYPE_DOUBLE) {
    NumberAsInt64(a, &x);
    // The arguments are swapped to fit the helper, so its sign is turned round.
    return -CompareDoubleInt(b.value.v_double, x);
  }
  if (bi && a.value_type == BSON_TYPE_DOUBLE) {
    NumberAsInt64(b, &y);
    return CompareDoubleInt(a.value.v_double, y);
  }
  // Reached for two doubles or when a decimal is involved; both sides are then compared as
  // doubles.
  return CompareDoubles(NumberAsDouble(a), NumberAsDouble(b));
}

// Orders by unsigned bytes, and a prefix comes before the longer value: "ab" is below "abc". No
// locale or collation is applied.
static int CompareBytes(const void* a, size_t la, const void* b, size_t lb) {
  int c = std::memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c < 0 ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

static int CompareStrings(std::string_view a, std::string_view b) {
  return CompareBytes(a.data(), a.size(), b.data(), b.size());
}

// Walks both containers in step, so field order counts: {a: 1, b: 2} and {b: 2, a: 1} differ.
// Array elements are paired by position in the same way.
static int CompareDocs(const bson_value_t& a, const bson_value_t& b) {
  bson_iter_t ia, ib;
  InitIterOf(&ia, a);
  InitIterOf(&ib, b);
  for (;;) {
    bool ha = bson_iter_next(&ia), hb = bson_iter_next(&ib);
    // If both end together they are equal; otherwise the one that ends first is lower, so {a: 1}
    // is below {a: 1, b: 1}.
    if (!ha || !hb) return ha == hb ? 0 : ha ? 1 : -1;
    // The value's type is compared before the field name: {b: 1} is below {a: "x"}, because rank
    // 10 is below 15 although "b" follows "a".
    int ra = TypeRank(bson_iter_type(&ia)), rb = TypeRank(bson_iter_type(&ib));
    if (ra != rb) return ra < rb ? -1 : 1;
    int c = CompareStrings(bson_iter_key(&ia), bson_iter_key(&ib));
    if (c != 0) return c;
    c = CompareValues(*bson_iter_value(&ia), *bson_iter_value(&ib));
    if (c != 0) return c;
  }
}

// Within one rank, each case may assume that b has the same type or one sharing its rank.
int CompareValues(const bson_value_t& a, const bson_value_t& b) {
  int ra = TypeRank(a.value_type), rb = TypeRank(b.value_type);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.value_type) {
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_EOD: return 0;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: return CompareNumbers(a, b);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: return CompareStrings(StringOf(a), StringOf(b));
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: return CompareDocs(a, b);
    case BSON_TYPE_BINARY: {
      const auto &x = a.value.v_binary, &y = b.value.v_binary;
      // Length comes first, then subtype, then content, so a short binary is below a longer one
      // whatever its bytes are.
      if (x.data_len != y.data_len) return x.data_len < y.data_len ? -1 : 1;
      if (x.subtype != y.subtype) return x.subtype < y.subtype ? -1 : 1;
      return CompareBytes(x.data, x.data_len, y.data, y.data_len);
    }
    // Sign reduces the library's result, of which just the sign matters, to -1, 0 or 1.
    case BSON_TYPE_OID: return Sign(bson_oid_compare(&a.value.v_oid, &b.value.v_oid));
    case BSON_TYPE_BOOL: return int(a.value.v_bool) - int(b.value.v_bool);
    case BSON_TYPE_DATE_TIME: {
      int64_t x = a.value.v_datetime, y = b.value.v_datetime;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case BSON_TYPE_TIMESTAMP: {
      const auto &x = a.value.v_timestamp, &y = b.value.v_timestamp;
      // The seconds decide, and the increment orders timestamps within the same second.
      if (x.timestamp != y.timestamp) return x.timestamp < y.timestamp ? -1 : 1;
      return x.increment < y.increment ? -1 : x.increment > y.increment ? 1 : 0;
    }
    case BSON_TYPE_REGEX: {
      int c = std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex);
      if (c != 0) return c < 0 ? -1 : 1;
      return Sign(std::strcmp(a.value.v_regex.options, b.value.v_regex.options));
    }
    case BSON_TYPE_DBPOINTER: {
      int c = Sign(std::strcmp(a.value.v_dbpointer.collection, b.value.v_dbpointer.collection));
      if (c != 0) return c;
      return Sign(bson_oid_compare(&a.value.v_dbpointer.oid, &b.value.v_dbpointer.oid));
    }
    case BSON_TYPE_CODE:
      return CompareBytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code,
                          b.value.v_code.code_len);
    case BSON_TYPE_CODEWSCOPE:
      return CompareBytes(a.value.v_codewscope.code, a.value.v_codewscope.code_len,
                          b.value.v_codewscope.code, b.value.v_codewscope.code_len);
  }
  return 0;
}

}  // namespace docstore
