// The builtin functions every template can call.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/digest/digest.h"
#include "lib/text/ascii_case.h"
#include "lib/text/go_quote.h"
#include "lib/text/hex.h"
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tadmin::common::zel::pkg::util::texttemplate::detail {

namespace {

using errors::Result;
using Kind = Value::Kind;
using Args = std::vector<Value>;

// Print: blanks between operands when neither side is a text.
std::string Sprint(const Args& a) {
  // The operands 1, 2, "a", 3 give "1 2a3": only the first two have no text on either side.
  std::string out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && a[i].kind() != Kind::kString && a[i - 1].kind() != Kind::kString) out += ' ';
    out += a[i].Print();
  }
  return out;
}

// Widens s to width bytes and returns it unchanged when it is already that long. Left alignment
// adds blanks on the right whatever the fill. Zeros go after a sign: "-5" at width 4 becomes
// "-005".
std::string Pad(std::string s, int width, bool left, char fill) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  std::string pad(static_cast<std::size_t>(width) - s.size(), fill);
  if (left) return s + std::string(pad.size(), ' ');
  if (fill == '0' && !s.empty() && (s[0] == '-' || s[0] == '+')) return s.substr(0, 1) + pad + s.substr(1);
  return pad + s;
}

// Formats a[from] onwards by walking the format once: flags, width, precision, then the verb.
// Mistakes in the format or its arguments don't fail the call; they show up in the output as "%!"
// notes. The printf builtin passes from = 1 because a[0] is the format itself.
std::string Sprintf(const std::string& format, const Args& a, std::size_t from) {
  std::string out;
  std::size_t arg = from;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, plus = false, zero = false;
    // Zeros are read as flags only before the width starts, so "%05d" gives zero = true and width
    // 5, while the 0 in "%10d" belongs to the width. Blank and # are accepted without effect.
    for (; i < format.size(); ++i) {
      if (format[i] == '-') left = true;
      else if (format[i] == '+') plus = true;
      else if (format[i] == '0') zero = true;
      else if (format[i] == ' ' || format[i] == '#') continue;
      else break;
    }
    int width = 0, prec = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + (format[i++] - '0');
    if (i < format.size() && format[i] == '.') {
      // A point with no digits after it means precision 0; -1 stands for no precision given.
      prec = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') prec = prec * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // "%%" is handled before the argument check, so it uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= a.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& v = a[arg++];
    std::string s;
    // The note for an argument whose kind doesn't fit the verb: the verb, the type name and the
    // printed value.
    auto bad = [&] { return std::string("%!") + verb + "(" + v.TypeName() + "=" + v.Print() + ")"; };
    switch (verb) {
      case 'v': s = v.Print(); break;
      case 's': s = v.kind() == Kind::kString ? v.AsString() : v.Print(); break;
      case 'q': s = v.kind() == Kind::kString ? tv::text::GoQuote(v.AsString()) : bad(); break;
      case 't': s = v.kind() == Kind::kBool ? v.Print() : bad(); break;
      case 'd':
        if (v.kind() != Kind::kInt) {
          s = bad();
          break;
        }
        s = std::to_string(v.AsInt());
        if (plus && v.AsInt() >= 0) s = "+" + s;
        break;
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        if (v.kind() == Kind::kString && (verb == 'x' || verb == 'X')) {
          s = verb == 'x' ? tv::text::HexLower(v.AsString()) : tv::text::HexUpper(v.AsString());
          break;
        }
        if (v.kind() != Kind::kInt) {
          s = bad();
          break;
        }
        int base = verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
        std::int64_t n = v.AsInt();
        // The magnitude is taken in unsigned arithmetic, because negating the smallest int64 would
        // overflow. For -255 with %x, u is 255, the digits are "ff" and the sign is put back to
        // give "-ff".
        std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        // Base 2 needs at most 64 digits, so to_chars has room for any value.
        char buf[72];
        auto r = std::to_chars(buf, buf + sizeof buf, u, base);
        s.assign(buf, r.ptr);
        if (verb == 'X') s = tv::text::Upper(s);
        if (n < 0) s = "-" + s;
        break;
      }
      case 'c':
        if (v.kind() != Kind::kInt) {
          s = bad();
          break;
        }
        s = std::string(1, static_cast<char>(v.AsInt()));
        break;
      case 'f':
      case 'e':
      case 'g': {
        double f = v.kind() == Kind::kFloat ? v.AsFloat() : v.kind() == Kind::kInt ? static_cast<double>(v.AsInt()) : 0;
        if (v.kind() != Kind::kFloat) {
          s = bad();
          break;
        }
        // Room for the longest format: percent, plus, point, ten digits of precision and the verb
        // are 14 characters, and the terminator makes 15.
        char fmt[16];
        // Builds the C format without the width, which Pad applies later: plus with precision 2
        // and verb f gives "%+.2f", so 1.5 prints as "+1.50".
        std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", plus ? "+" : "", prec < 0 ? 6 : prec, verb);
        if (verb == 'g' && prec < 0) std::snprintf(fmt, sizeof fmt, "%%%sg", plus ? "+" : "");
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, f);
        s = buf;
        break;
      }
      default: s = bad();
    }
    // Precision cuts texts by bytes, before padding: "%5.2s" with "hello" cuts to "he" and then
    // pads to "   he".
    if (prec >= 0 && (verb == 's' || verb == 'v') && v.kind() == Kind::kString && static_cast<int>(s.size()) > prec) {
      s.resize(static_cast<std::size_t>(prec));
    }
    // The zero flag counts only without left alignment and for verbs other than s and v: "%05d"
    // with 42 gives "00042".
    out += Pad(std::move(s), width, left, zero && !left && verb != 's' && verb != 'v' ? '0' : ' ');
  }
  // Arguments that no verb used are listed at the end.
  if (arg < a.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg; k < a.size(); ++k) {
      if (k > arg) out += ", ";
      out += a[k].TypeName() + "=" + a[k].Print();
    }
    out += ")";
  }
  return out;
}

enum class Cmp { kLess, kEqual, kGreater };

// The kinds that Equal can compare by value; nil, lists, maps and records are not among them.
bool Basic(const Value& v) {
  return v.kind() == Kind::kBool || v.kind() == Kind::kInt || v.kind() == Kind::kFloat || v.kind() == Kind::kString;
}

// Compares two values of the same basic kind. Nil is settled first, so nil against anything else
// is false rather than an error. Int against float is an error, as nothing is converted.
Result<bool> Equal(const Value& a, const Value& b) {
  if (a.kind() == Kind::kNil || b.kind() == Kind::kNil) return a.kind() == b.kind();
  if (!Basic(a)) return errors::Fail("non-comparable type " + a.Print() + ": " + a.TypeName());
  if (!Basic(b)) return errors::Fail("non-comparable type " + b.Print() + ": " + b.TypeName());
  if (a.kind() != b.kind()) return errors::Fail("incompatible types for comparison");
  switch (a.kind()) {
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat();
    default: return a.AsString() == b.AsString();
  }
}

// Orders ints, floats and texts of the same kind. Bools are refused here although Equal takes
// them, which leaves texts as the only kind for the default case.
Result<bool> Less(const Value& a, const Value& b) {
  if (!Basic(a) || !Basic(b) || a.kind() == Kind::kBool || b.kind() == Kind::kBool) {
    return errors::Fail("invalid type for comparison");
  }
  if (a.kind() != b.kind()) return errors::Fail("incompatible types for comparison");
  switch (a.kind()) {
    case Kind::kInt: return a.AsInt() < b.AsInt();
    case Kind::kFloat: return a.AsFloat() < b.AsFloat();
    default: return a.AsString() < b.AsString();
  }
}

// Builds a two-argument comparison from Less and Equal. Less runs first, so kinds without an order
// fail before pick is asked. For 2 and 3 pick gets (true, false); for 3 and 3 it gets (false,
// true).
Function Order(bool (*pick)(bool less, bool eq)) {
  return Function{{Kind::kInvalid, Kind::kInvalid}, false, [pick](const Args& a) -> Result<Value> {
                    auto lt = Less(a[0], a[1]);
                    if (!lt) return std::unexpected(lt.error());
                    auto eq = Equal(a[0], a[1]);
                    if (!eq) return std::unexpected(eq.error());
                    return Value::Bool(pick(*lt, *eq));
                  }};
}

// Each entry gives parameter kinds, a variadic flag and the callable. kInvalid as a parameter kind
// accepts any value. With the flag set the last parameter may match no arguments or several, so
// two parameters mean at least one argument. CallFunction checks count and kinds before the call,
// which is why the lambdas read a[0] and a[1] unchecked.
FuncMap MakeBuiltins() {
  FuncMap m;
  // and / or are evaluated lazily by the executor; listed so that names resolve.
  m["and"] = Function{{Kind::kInvalid, Kind::kInvalid}, true, nullptr};
  m["or"] = Function{{Kind::kInvalid, Kind::kInvalid}, true, nullptr};
  m["not"] = Function{{Kind::kInvalid}, false, [](const Args& a) -> Result<Value> { return Value::Bool(!a[0].Truth()); }};
  m["len"] = Function{{Kind::kInvalid}, false, [](const Args& a) -> Result<Value> {
    switch (a[0].kind()) {
      case Kind::kString: return Value::Int(static_cast<std::int64_t>(a[0].AsString().size()));
      case Kind::kList: return Value::Int(static_cast<std::int64_t>(a[0].AsList().size()));
      case Kind::kMap: return Value::Int(static_cast<std::int64_t>(a[0].AsMap().size()));
      default: return errors::Fail("len of type " + a[0].TypeName());
    }
  }};
  // Applies the keys from left to right, each to the result of the one before: index m "a" 0 looks
  // up "a" in m and then takes element 0 of what it found. With no keys the first argument comes
  // back as it is.
  m["index"] = Function{{Kind::kInvalid, Kind::kInvalid}, true, [](const Args& a) -> Result<Value> {
    Value v = a[0];
    for (std::size_t i = 1; i < a.size(); ++i) {
      const Value& k = a[i];
      if (v.kind() == Kind::kList || v.kind() == Kind::kString) {
        if (k.kind() != Kind::kInt) return errors::Fail("cannot index slice/array with type " + k.TypeName());
        std::size_t n = v.kind() == Kind::kList ? v.AsList().size() : v.AsString().size();
        // The sign is tested first, because a negative index cast to size_t would turn into a huge
        // number.
        if (k.AsInt() < 0 || static_cast<std::size_t>(k.AsInt()) >= n) {
          return errors::Fail("index out of range: " + std::to_string(k.AsInt()));
        }
        v = v.kind() == Kind::kList ? v.AsList()[static_cast<std::size_t>(k.AsInt())]
                                    : Value::Int(static_cast<unsigned char>(v.AsString()[static_cast<std::size_t>(k.AsInt())]));
      } else if (v.kind() == Kind::kMap) {
        if (k.kind() != Kind::kString) return errors::Fail("value has type " + k.TypeName() + "; should be string");
        auto it = v.AsMap().find(k.AsString());
        if (it != v.AsMap().end()) {
          v = it->second;
        } else {
          // A missing key gives the empty text in a map of texts, otherwise an invalid value, and
          // a further key on that fails as untyped nil.
          v = v.TypeName() == "map[string]string" ? Value::String("") : Value();
        }
      } else if (v.kind() == Kind::kNil || v.kind() == Kind::kInvalid) {
        return errors::Fail("index of untyped nil");
      } else {
        return errors::Fail("can't index item of type " + v.TypeName());
      }
    }
    return v;
  }};
  m["print"] = Function{{Kind::kInvalid}, true, [](const Args& a) -> Result<Value> { return Value::String(Sprint(a)); }};
  // Unlike print, puts a blank between all operands, texts included.
  m["println"] = Function{{Kind::kInvalid}, true, [](const Args& a) -> Result<Value> {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += ' ';
      out += a[i].Print();
    }
    return Value::String(out + "\n");
  }};
  m["printf"] = Function{{Kind::kString, Kind::kInvalid}, true, [](const Args& a) -> Result<Value> {
    return Value::String(Sprintf(a[0].AsString(), a, 1));
  }};
  m["eq"] = Function{{Kind::kInvalid, Kind::kInvalid}, true, [](const Args& a) -> Result<Value> {
    // The variadic signature lets a single argument through, so the second is checked for here.
    if (a.size() < 2) return errors::Fail("missing argument for comparison");
    for (std::size_t i = 1; i < a.size(); ++i) {
      // True when the first argument equals any later one; the search stops at the first match, so
      // later arguments of a wrong kind go unnoticed then.
      auto e = Equal(a[0], a[i]);
      if (!e) return std::unexpected(e.error());
      if (*e) return Value::Bool(true);
    }
    return Value::Bool(false);
  }};
  m["ne"] = Function{{Kind::kInvalid, Kind::kInvalid}, false, [](const Args& a) -> Result<Value> {
    auto e = Equal(a[0], a[1]);
    if (!e) return std::unexpected(e.error());
    return Value::Bool(!*e);
  }};
  m["lt"] = Order([](bool lt, bool) { return lt; });
  m["le"] = Order([](bool lt, bool eq) { return lt || eq; });
  m["gt"] = Order([](bool lt, bool eq) { return !lt && !eq; });
  // Not less means greater or equal, so the equality result isn't needed.
  m["ge"] = Order([](bool lt, bool) { return !lt; });
  return m;
}

}  // namespace

const FuncMap& Builtins() {
  // Built on first use and shared from then on; initialisation of a local static is thread-safe.
  static const FuncMap m = MakeBuiltins();
  return m;
}

}  // namespace tadmin::common::zel::pkg::util::texttemplate::detail
