/*
 * Builds compact JSON in one growing string, with commas placed automatically. Value calls and Key
 * go through BeforeValue, which consults a stack holding one flag for each open container. Callers
 * must pair Begin with End and, inside an object, call Key before each value.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/writer.h"

#include <charconv>
#include <cmath>

#include "lib/text/hex.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/utf8.h"

namespace tadmin::common::zel::pkg::util::jsonx {

// For {"a":1,"b":2}, Key("a") clears the first flag, the 1 only consumes after_key_, and Key("b")
// adds the comma.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::Null() { BeforeValue(); out_ += "null"; }
void Writer::Bool(bool v) { BeforeValue(); out_ += v ? "true" : "false"; }

void Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  // to_chars writes no terminator, so the length comes from r.ptr; the longest 64-bit value takes
  // 20 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // Shortest round-trip digits; exponent form only for very small or large
  // magnitudes, with a one-digit negative exponent written as e-7.
  double a = std::fabs(v);
  // Zero is excluded because it would otherwise fall below 1e-6 and take exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    std::size_t n = s.size();
    // Drops the padding zero: "1e-07" becomes "1e-7", while "1e-10" and "1e+21" stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void Writer::String(std::string_view v) {
  BeforeValue();
  Quote(v);
}

// Copied without a check, so the caller must pass exactly one complete value.
void Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_ += encoded;
}

// BeforeValue must run before the push, so that the comma is decided by the enclosing container.
void Writer::BeginObject() { BeforeValue(); out_.push_back('{'); first_.push_back(true); }
void Writer::EndObject() { out_.push_back('}'); first_.pop_back(); }
void Writer::BeginArray() { BeforeValue(); out_.push_back('['); first_.push_back(true); }
void Writer::EndArray() { out_.push_back(']'); first_.pop_back(); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  Quote(key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::Quote(std::string_view s) {
  out_.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            tv::text::AppendHexLower(out_, c);
          } else {
            out_.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask ignores the lowest bit, so one test accepts both A8 and A9 as third byte.
      out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, len));
    }
    i += len;
  }
  out_.push_back('"');
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
