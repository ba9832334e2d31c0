// Index keys that sort with memcmp exactly as CompareValues orders values.
#include "docstore/engine/engine.h"
#include "docstore/engine/value_order.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace docstore {
namespace {

// Type bytes leave 0 free as the end-of-container mark.
uint8_t TypeByte(bson_type_t t) { return static_cast<uint8_t>(TypeRank(t) + 2); }

// Writes the low bytes of v with the highest first, so memcmp on the result orders like unsigned
// comparison: 0x0102 in 2 bytes becomes 01 02. Signed values must be remapped by the caller.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Bytes escaped so that the encoding is prefix-free: 00 -> 00 FF, end 00 00.
void PutString(std::string& out, const char* s, size_t len) {
  // The FF after an embedded zero keeps it apart from the terminator and above it: "a" gives 61 00
  // 00 and "a\0" gives 61 00 FF 00 00, so the shorter string sorts first.
  for (size_t i = 0; i < len; ++i) {
    out.push_back(s[i]);
    if (s[i] == '\0') out.push_back(static_cast<char>(0xff));
  }
  out.push_back('\0');
  out.push_back('\0');
}

// A number as sign, binary exponent and left-aligned 64-bit mantissa, so
// that int64 values beyond 2^53 and doubles share one exact scale.
void PutNumber(std::string& out, const bson_value_t& v) {
  // The first byte splits numbers into classes: 0 for NaN, 1 negative, 2 zero, 3 positive. The int
  // 5 and the double 5.0 both end as 03 40 03 A0 followed by seven zero bytes.
  bool negative = false;
  uint64_t mant = 0;
  int exp = 0;
  int64_t i = 0;
  if (v.value_type == BSON_TYPE_INT32 || v.value_type == BSON_TYPE_INT64) {
    NumberAsInt64(v, &i);
    // Zero has no leading one bit: countl_zero would give 64, and shifting by 64 is undefined.
    if (i == 0) {
      out.push_back(2);
      return;
    }
    negative = i < 0;
    // Negating in unsigned arithmetic keeps the smallest int64 valid; its magnitude becomes 2^63.
    uint64_t mag = negative ? (~static_cast<uint64_t>(i) + 1) : static_cast<uint64_t>(i);
    int lz = std::countl_zero(mag);
    mant = mag << lz;
    exp = 64 - lz;
  } else {
    double d = NumberAsDouble(v);
    if (std::isnan(d)) {
      out.push_back(0);
      return;
    }
    // Negative zero also compares equal to 0, so both zeros share one key.
    if (d == 0) {
      out.push_back(2);
      return;
    }
    negative = d < 0;
    if (std::isinf(d)) {
      out.push_back(negative ? 1 : 3);
      // A finite double has a biased exponent of at most 0x4400, so FFFF sorts above them all, and
      // zeros sort below each inverted negative.
      PutBE(out, negative ? 0 : 0xffff, 2);
      PutBE(out, negative ? 0 : ~0ull, 8);
      return;
    }
    double f = std::frexp(std::fabs(d), &exp);
    // frexp yields a fraction from 0.5 up to but not including 1, so the product fits in 64 bits
    // with its top bit set, as in the integer branch.
    mant = static_cast<uint64_t>(std::ldexp(f, 64));
  }
  // The bias keeps negative exponents positive as unsigned values, so 0.25 (exponent -1) sorts
  // below 1 (exponent 1).
  uint16_t e = static_cast<uint16_t>(exp + 0x4000);
  if (negative) {
    out.push_back(1);
    // For negatives a larger magnitude must sort lower, so exponent and mantissa are both
    // inverted.
    PutBE(out, static_cast<uint16_t>(~e), 2);
    PutBE(out, ~mant, 8);
  } else {
    out.push_back(3);
    PutBE(out, e, 2);
    PutBE(out, mant, 8);
  }
}

void PutValue(std::string& out, const bson_value_t& v);

// Array element names are merely positions, so callers leave them out. The closing 0 is below any
// type byte, which puts [1] before [1, 2].
void PutContainer(std::string& out, const bson_value_t& v, bool with_names) {
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    out.push_back(static_cast<char>(TypeByte(bson_iter_type(&it))));
    if (with_names) PutString(out, bson_iter_key(&it), bson_iter_key_len(&it));
    PutValue(out, *bson_iter_value(&it));
  }
  out.push_back('\0');
}

void PutValue(std::string& out, const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: PutNumber(out, v); return;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      auto s = StringOf(v);
      PutString(out, s.data(), s.size());
      return;
    }
    case BSON_TYPE_DOCUMENT: PutContainer(out, v, true); return;
    case BSON_TYPE_ARRAY: PutContainer(out, v, false); return;
    case BSON_TYPE_BINARY:
      // The length comes first, so shorter binaries sort before longer ones whatever they hold,
      // and the raw bytes need no escaping.
      PutBE(out, v.value.v_binary.data_len, 4);
      out.push_back(static_cast<char>(v.value.v_binary.subtype));
      out.append(reinterpret_cast<const char*>(v.value.v_binary.data), v.value.v_binary.data_len);
      return;
    case BSON_TYPE_OID: out.append(reinterpret_cast<const char*>(v.value.v_oid.bytes), 12); return;
    case BSON_TYPE_BOOL: out.push_back(v.value.v_bool ? 1 : 0); return;
    case BSON_TYPE_DATE_TIME:
      // Flipping the sign bit maps signed order to unsigned order: -1 becomes 7F FF.. and 0
      // becomes 80 00.., so dates before 1970 sort first.
      PutBE(out, static_cast<uint64_t>(v.value.v_datetime) ^ (1ull << 63), 8);
      return;
    case BSON_TYPE_TIMESTAMP:
      PutBE(out, v.value.v_timestamp.timestamp, 4);
      PutBE(out, v.value.v_timestamp.increment, 4);
      return;
    case BSON_TYPE_REGEX:
      PutString(out, v.value.v_regex.regex, std::strlen(v.value.v_regex.regex));
      PutString(out, v.value.v_regex.options, std::strlen(v.value.v_regex.options));
      return;
    case BSON_TYPE_DBPOINTER:
      PutString(out, v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len);
      out.append(reinterpret_cast<const char*>(v.value.v_dbpointer.oid.bytes), 12);
      return;
    case BSON_TYPE_CODE: PutString(out, v.value.v_code.code, v.value.v_code.code_len); return;
    case BSON_TYPE_CODEWSCOPE:
      PutString(out, v.value.v_codewscope.code, v.value.v_codewscope.code_len);
      return;
    default: return;  // MinKey, MaxKey, null, undefined: the type byte says it all
  }
}

}  // namespace

// Appends to whatever out already holds, so a compound key is built by calling this once per
// field. Inverting the bytes reverses the order only because no encoding is a prefix of another;
// start keeps earlier fields untouched.
void AppendKeyString(std::string& out, const bson_value_t& v, bool descending) {
  size_t start = out.size();
  out.push_back(static_cast<char>(TypeByte(v.value_type)));
  PutValue(out, v);
  if (descending)
    for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
}

}  // namespace docstore
