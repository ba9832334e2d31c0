/*
 * Turns JSON text into a Value tree by recursive descent and stops at the first error. Parse runs
 * a one-shot Parser, whose ParseValue picks a branch from the next byte; arrays and objects call
 * back into it for their contents. The branches share one cursor, and a false return travels up
 * until Run turns the stored message into the failed result. White space around a value is skipped
 * by whoever asks for the value, so the value parsers start directly on its first byte.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/parse.h"

#include <cstdint>
#include <cstdio>

#include "lib/text/hex.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/utf8.h"

namespace tadmin::common::zel::pkg::util::jsonx {

namespace {

// The parser, the written form and the destruction of a document all recurse
// per level on the caller's thread stack: 10000 levels (the peer's own
// bound) overflow it, so documents are bounded well below that.
constexpr int kMaxDepth = 1000;

// The character as the syntax errors quote it.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  // Other control bytes and bytes from 0x7f up have no short form and are shown in hex: 0x0b reads
  // '\x0b'.
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// State of a single parse. in_ views the caller's text, which must stay alive until Run returns;
// strings and number literals are copied out of it, so the finished tree does not refer to it.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  errors::Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0)) return errors::Fail(err_);
    SkipSpace();
    // Anything left after the value is an error, so "{} {}" fails at the second '{'.
    if (pos_ < in_.size()) return errors::Fail(Invalid("after top-level value"));
    return v;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string err_;

  bool AtEnd() const { return pos_ >= in_.size(); }
  // Has no bounds check, so callers test AtEnd first. Where char is signed, the cast keeps bytes
  // from 0x80 up from turning negative and being taken for control characters in ParseString.
  unsigned char Peek() const { return static_cast<unsigned char>(in_[pos_]); }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }

  // Quotes the byte under the cursor, so pos_ must stand on the offending byte and inside the
  // input.
  std::string Invalid(std::string_view context) const {
    return "invalid character " + QuoteChar(Peek()) + " " + std::string(context);
  }

  bool Fail(std::string text) {
    err_ = std::move(text);
    return false;
  }
  bool FailEnd() { return Fail("unexpected end of JSON input"); }

  bool ParseValue(Value& v, int depth) {
    if (AtEnd()) return FailEnd();
    unsigned char c = Peek();
    switch (c) {
      // depth is the number of containers already open, so the outermost one gets 1: 1000 nested
      // arrays pass and the 1001st fails.
      case '{': return ParseObject(v, depth + 1);
      case '[': return ParseArray(v, depth + 1);
      case '"': v.kind = Value::Kind::kString; return ParseString(v.text);
      case 't': v.kind = Value::Kind::kBool; v.boolean = true; return ParseLiteral("true");
      case 'f': v.kind = Value::Kind::kBool; v.boolean = false; return ParseLiteral("false");
      case 'n': v.kind = Value::Kind::kNull; return ParseLiteral("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
        return Fail(Invalid("looking for beginning of value"));
    }
  }

  // Matches from the first letter again, because ParseValue has only peeked at it. For "tru}" it
  // stops at '}' and names 'e' as the expected character.
  bool ParseLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return FailEnd();
      if (Peek() != static_cast<unsigned char>(word[i])) {
        return Fail(Invalid("in literal " + std::string(word) + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    return true;
  }

  // Consumes a run of at least one digit. On a non-digit it returns false without setting err_, so
  // the caller supplies the message.
  bool Digits() {
    if (AtEnd()) return FailEnd();
    if (Peek() < '0' || Peek() > '9') return false;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return true;
  }

  bool ParseNumber(Value& v) {
    std::size_t start = pos_;
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return FailEnd();
      if (Peek() < '0' || Peek() > '9') return Fail(Invalid("in numeric literal"));
    }
    // A leading zero ends the integer part: in {"port":01} the number is "0", and ParseObject then
    // rejects the '1'.
    if (Peek() == '0') {
      ++pos_;
    } else {
      // The byte is known to be a digit from 1 to 9 here, so the result needs no check.
      Digits();
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return FailEnd();
      if (!Digits()) return Fail(Invalid("after decimal point in numeric literal"));
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (AtEnd()) return FailEnd();
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (AtEnd()) return FailEnd();
      if (!Digits()) return Fail(Invalid("in exponent of numeric literal"));
    }
    v.kind = Value::Kind::kNumber;
    v.text.assign(in_.substr(start, pos_ - start));
    return true;
  }

  // Reads the four hex digits after "\u"; -1 with err_ set on failure.
  long Hex4() {
    long r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) { FailEnd(); return -1; }
      int h = tv::text::HexValue(static_cast<char>(Peek()));
      if (h < 0) { Fail(Invalid("in \\u hexadecimal character escape")); return -1; }
      // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a character; "00e9" gives
      // 0xE9.
      r = r * 16 + h;
    }
    return r;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (AtEnd()) return FailEnd();
      unsigned char c = Peek();
      if (c == '"') { ++pos_; return true; }
      if (c < 0x20) return Fail(Invalid("in string literal"));
      if (c != '\\') {
        // Replaces one malformed byte at a time and tries again at the next, so valid text right
        // after a bad byte survives.
        std::size_t len = Utf8SequenceLength(in_.substr(pos_));
        if (len == 0) {
          AppendUtf8(out, 0xFFFD);
          ++pos_;
        } else {
          out.append(in_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      ++pos_;
      if (AtEnd()) return FailEnd();
      c = Peek();
      ++pos_;
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          long cp = Hex4();
          if (cp < 0) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with an escaped low one.
            if (in_.substr(pos_, 2) == "\\u") {
              std::size_t save = pos_;
              pos_ += 2;
              long lo = Hex4();
              if (lo < 0) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate without a high one before it is no character; AppendUtf8 would
            // encode it as ill-formed UTF-8.
            cp = 0xFFFD;
          }
          AppendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // The escape letter is already consumed. Stepping back lets Invalid quote it, and keeps
          // Peek in range when it was the last byte.
          --pos_;
          return Fail(Invalid("in string escape code"));
      }
    }
  }

  bool ParseArray(Value& v, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    v.kind = Value::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return FailEnd();
    // The empty array must be caught before the loop, where ']' does not start a value; for the
    // same reason [1,] is rejected.
    if (Peek() == ']') { ++pos_; return true; }
    while (true) {
      SkipSpace();
      Value item;
      if (!ParseValue(item, depth)) return false;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return FailEnd();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == ']') { ++pos_; return true; }
      return Fail(Invalid("after array element"));
    }
  }

  bool ParseObject(Value& v, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    v.kind = Value::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return FailEnd();
    if (Peek() == '}') { ++pos_; return true; }
    while (true) {
      SkipSpace();
      if (AtEnd()) return FailEnd();
      // Also reached after a comma, so {"a":1,} fails at the '}'.
      if (Peek() != '"') return Fail(Invalid("looking for beginning of object key string"));
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (AtEnd()) return FailEnd();
      if (Peek() != ':') return Fail(Invalid("after object key"));
      ++pos_;
      SkipSpace();
      Value member;
      if (!ParseValue(member, depth)) return false;
      // Appends without looking for an equal key, so repeated keys stay in input order.
      v.members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (AtEnd()) return FailEnd();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == '}') { ++pos_; return true; }
      return Fail(Invalid("after object key:value pair"));
    }
  }
};

}  // namespace

errors::Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace tadmin::common::zel::pkg::util::jsonx
