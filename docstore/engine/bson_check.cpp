/*
 * Walks a BSON document once, recursively, and checks each length and terminator against the bytes
 * that enclose it. Document reads type and name of an element, Element dispatches on the type and
 * returns how many bytes the value takes, and Document steps over them; nested documents and code
 * scopes come back to Document one level deeper. Each helper gets the room left and never reports
 * more than that, which keeps the walk inside the buffer. The first fault ends it, except that bad
 * text in a string value can be noted and passed over.
 */
#include "docstore/engine/bson_check.h"

#include "docstore/engine/errors.h"

#include <cstring>
#include <string>

namespace docstore {
namespace {

// Assembles the little-endian value byte by byte, so neither alignment nor the host's byte order
// matters. FF FF FF FF gives -1. The caller must have made sure of four bytes.
int32_t ReadInt32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

// State of one check: the start of the buffer for error offsets, the depth limit, and where to
// note bad text (null: fail at once).
class Checker {
 public:
  Checker(const uint8_t* base, int max_depth, std::optional<Error>* bad_string)
      : base_(base), max_depth_(max_depth), bad_string_(bad_string) {}

  // The document at p, with `room` bytes available; its size in *size.
  Result<void> Document(const uint8_t* p, size_t room, int depth, size_t* size) {
    // The outermost document has depth 0, so a limit of 200 admits 200 levels below it. Testing
    // before descending also bounds the recursion on the stack.
    if (depth > max_depth_) {
      return Fail(15, "Overflow", "BSONObj exceeded maximum nested object depth: " + std::to_string(max_depth_));
    }
    // The smallest document is 05 00 00 00 00: four bytes of length and the terminator.
    if (room < 5) return Invalid(p, "document shorter than 5 bytes");
    int32_t len = ReadInt32(p);
    // Negative lengths fall to len < 5 before the cast, which would turn them into huge sizes.
    if (len < 5 || static_cast<size_t>(len) > room) return Invalid(p, "document length out of bounds");
    if (p[len - 1] != 0) return Invalid(p + len - 1, "document not terminated with EOO");
    const uint8_t* end = p + len - 1;  // the terminator
    const uint8_t* q = p + 4;
    while (q < end) {
      uint8_t type = *q++;
      // The search stops short of the terminator, so an unfinished name cannot borrow that byte as
      // its end.
      const void* nul = std::memchr(q, 0, static_cast<size_t>(end - q));
      if (!nul) return Invalid(q, "field name not terminated");
      // libbson stops walking a document at a key that is not UTF-8.
      auto key_len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - q);
      if (!IsUtf8({reinterpret_cast<const char*>(q), key_len})) {
        return Invalid(q, "field name not valid UTF-8");
      }
      q = static_cast<const uint8_t*>(nul) + 1;
      // The room excludes the document's terminator, so no value can swallow it and q lands
      // exactly on end after the last element.
      auto used = Element(type, q, static_cast<size_t>(end - q), depth);
      if (!used) return std::unexpected(used.error());
      q += *used;
    }
    *size = static_cast<size_t>(len);
    return {};
  }

 private:
  std::unexpected<Error> Invalid(const uint8_t* at, const char* what) const {
    // The offset counts from the start of the whole buffer, also for faults in nested documents.
    return Fail(22, "InvalidBSON", std::string("invalid BSON at offset ") + std::to_string(at - base_) + ": " + what);
  }

  // Text that is not UTF-8 fails here, or is noted for the caller and passed.
  Result<void> Text(const uint8_t* p, size_t n) {
    if (IsUtf8({reinterpret_cast<const char*>(p), n})) return {};
    auto invalid = Invalid(p, "string not valid UTF-8");
    if (!bad_string_) return invalid;
    // Only the first bad string is kept; later ones pass unrecorded.
    if (!*bad_string_) *bad_string_ = std::move(invalid.error());
    return {};
  }

  // A length-prefixed string (int32 length including its NUL, then bytes).
  // Strings may hold NUL bytes; they are still text.
  Result<size_t> String(const uint8_t* p, size_t room) {
    if (room < 4) return Invalid(p, "string length truncated");
    int32_t len = ReadInt32(p);
    // The length includes the NUL, so 1 is the empty string, and "ab" has length 3 and takes 7
    // bytes. room - 4 cannot wrap after the test above.
    if (len < 1 || static_cast<size_t>(len) > room - 4) return Invalid(p, "string length out of bounds");
    if (p[4 + len - 1] != 0) return Invalid(p, "string not NUL-terminated");
    if (auto r = Text(p + 4, static_cast<size_t>(len) - 1); !r) return std::unexpected(r.error());
    return 4 + static_cast<size_t>(len);
  }

  // Text up to the first NUL, as the two parts of a regular expression are stored. The size
  // returned includes that NUL.
  Result<size_t> CString(const uint8_t* p, size_t room) {
    const void* nul = std::memchr(p, 0, room);
    if (!nul) return Invalid(p, "C string not terminated");
    auto n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    if (auto r = Text(p, n); !r) return std::unexpected(r.error());
    return n + 1;
  }

  Result<size_t> Fixed(const uint8_t* p, size_t room, size_t n) {
    if (room < n) return Invalid(p, "value truncated");
    return n;
  }

  // Bytes taken by the value of an element of `type` at p.
  Result<size_t> Element(uint8_t type, const uint8_t* p, size_t room, int depth) {
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_TIMESTAMP:
      case BSON_TYPE_INT64: return Fixed(p, room, 8);
      case BSON_TYPE_INT32: return Fixed(p, room, 4);
      case BSON_TYPE_DECIMAL128: return Fixed(p, room, 16);
      case BSON_TYPE_OID: return Fixed(p, room, 12);
      case BSON_TYPE_UNDEFINED:
      case BSON_TYPE_NULL:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY: return size_t{0};
      case BSON_TYPE_BOOL:
        if (room < 1) return Invalid(p, "value truncated");
        if (*p > 1) return Invalid(p, "boolean neither 0 nor 1");
        return size_t{1};
      case BSON_TYPE_UTF8:
      case BSON_TYPE_CODE:
      case BSON_TYPE_SYMBOL: return String(p, room);
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        size_t size = 0;
        if (auto r = Document(p, room, depth + 1, &size); !r) return std::unexpected(r.error());
        return size;
      }
      case BSON_TYPE_BINARY: {
        // Four bytes of length and one of subtype come before the data.
        if (room < 5) return Invalid(p, "binary length truncated");
        int32_t len = ReadInt32(p);
        if (len < 0 || static_cast<size_t>(len) > room - 5) return Invalid(p, "binary length out of bounds");
        // The old binary subtype repeats the length inside; libbson insists on it.
        if (p[4] == BSON_SUBTYPE_BINARY_DEPRECATED && (len < 4 || ReadInt32(p + 5) != len - 4)) {
          // An outer length of 10 needs an inner 6: four bytes of inner length, then six of data.
          // len < 4 is tested first so that reading the inner length stays in bounds.
          return Invalid(p, "old binary subtype with a wrong inner length");
        }
        return 5 + static_cast<size_t>(len);
      }
      case BSON_TYPE_REGEX: {
        auto pattern = CString(p, room);
        if (!pattern) return pattern;
        // The pattern may use up all the room; the search then covers no bytes and fails as not
        // terminated.
        auto options = CString(p + *pattern, room - *pattern);
        if (!options) return options;
        return *pattern + *options;
      }
      case BSON_TYPE_DBPOINTER: {
        auto name = String(p, room);
        if (!name) return name;
        // A string followed by a 12-byte object id. String never takes more than room, so the
        // subtraction cannot wrap.
        if (room - *name < 12) return Invalid(p, "DBPointer truncated");
        return *name + 12;
      }
      case BSON_TYPE_CODEWSCOPE: {
        if (room < 4) return Invalid(p, "code with scope truncated");
        int32_t total = ReadInt32(p);
        // 14 is the least possible: 4 for the total, 5 for an empty string and 5 for an empty
        // document.
        if (total < 14 || static_cast<size_t>(total) > room) return Invalid(p, "code with scope length out of bounds");
        auto code = String(p + 4, static_cast<size_t>(total) - 4);
        if (!code) return code;
        size_t scope_room = static_cast<size_t>(total) - 4 - *code, scope = 0;
        if (auto r = Document(p + 4 + *code, scope_room, depth + 1, &scope); !r) return std::unexpected(r.error());
        // Document accepts being smaller than its room, but here the parts must fill the stated
        // total exactly.
        if (scope != scope_room) return Invalid(p, "code with scope length disagrees with its parts");
        return static_cast<size_t>(total);
      }
      // Without a known type the value's size is unknown, so the next element could not be found.
      default: return Invalid(p, "unknown element type");
    }
  }

  const uint8_t* base_;
  int max_depth_;
  std::optional<Error>* bad_string_;
};

}  // namespace

// Decodes nothing: the lead byte fixes the sequence length and the range of the second byte, and
// later bytes need only be 80 to BF. Empty text is valid.
bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte, overlong 0xC0/0xC1, or 0xF5 and up
    }
    // The length test comes first, so p[1] is read only if present. ED A0 80, a surrogate, fails
    // because A0 is above the 9F set for ED; E2 82 AC passes.
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n;
  }
  return true;
}

// The size found is dropped, so bytes after the document are not an error. *bad_string is not
// cleared first: an error already in it stays.
Result<void> CheckBson(const uint8_t* data, size_t size, int max_depth, std::optional<Error>* bad_string) {
  Checker checker(data, max_depth, bad_string);
  size_t used = 0;
  return checker.Document(data, size, 0, &used);
}

}  // namespace docstore
