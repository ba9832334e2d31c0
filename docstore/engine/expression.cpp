/*
 * Compiles BSON expression specs into trees of nodes, then evaluates those trees against a
 * document. CompileExpression decides by BSON type: strings become paths, variables or literals,
 * arrays and plain documents become constructors, and a document with a $ key goes to
 * CompileOperatorExpr. Most operators are plain functions in one table, run by Call on arguments
 * already evaluated; the ones that choose what to evaluate, or take named parameters, have their
 * own node types. Eval returns a value or an error, and a missing value is distinct from null
 * throughout. Nodes are not changed after compiling, so a tree can be evaluated for many
 * documents.
 */
#include "docstore/engine/expression.h"

#include "docstore/engine/errors.h"
#include "docstore/engine/field_path.h"
#include "docstore/engine/value_order.h"
#include "lib/text/ascii_case.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

namespace docstore {
namespace {

// A constant fixed at compile time. It may hold a missing value, which is how $$REMOVE is
// expressed.
struct Literal : Expression {
  Value v;
  explicit Literal(Value x) : v(std::move(x)) {}
  Result<Value> Eval(const Value&) const override { return v; }
};

struct FieldPath : Expression {
  std::vector<std::string> parts;  // empty: the whole root
  Result<Value> Eval(const Value& root) const override {
    if (parts.empty()) return root;
    return PathValue(root, parts);
  }
};

struct Now : Expression {
  Result<Value> Eval(const Value&) const override {
    return Value::Date(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
  }
};

// A field whose expression gives a missing value is left out of the result instead of being set to
// null. This is what lets $$REMOVE drop a field. Fields keep the order of the spec.
struct ObjectExpr : Expression {
  std::vector<std::pair<std::string, ExprPtr>> fields;
  Result<Value> Eval(const Value& root) const override {
    Value out = Value::EmptyDocument();
    for (const auto& [k, e] : fields) {
      auto v = e->Eval(root);
      if (!v) return v;
      if (!v->IsMissing()) out.fields.emplace_back(k, std::move(*v));
    }
    return out;
  }
};

struct ArrayExpr : Expression {
  std::vector<ExprPtr> items;
  Result<Value> Eval(const Value& root) const override {
    Value out = Value::EmptyArray();
    for (const auto& e : items) {
      auto v = e->Eval(root);
      if (!v) return v;
      // An array can't have a hole, so a missing value becomes null here and later items keep
      // their positions.
      out.items.push_back(v->IsMissing() ? Value::Null() : std::move(*v));
    }
    return out;
  }
};

using Args = std::vector<Value>;
using Fn = std::function<Result<Value>(const Args&)>;

// All arguments are evaluated before fn runs, and the first error ends the call. A table function
// therefore can't skip an argument: $or fails if its second argument fails, even when the first is
// true. An operator that must leave arguments unevaluated needs its own node, as Cond and IfNull
// have.
struct Call : Expression {
  std::vector<ExprPtr> args;
  Fn fn;
  Result<Value> Eval(const Value& root) const override {
    Args vals;
    vals.reserve(args.size());
    for (const auto& a : args) {
      auto v = a->Eval(root);
      if (!v) return v;
      vals.push_back(std::move(*v));
    }
    return fn(vals);
  }
};

// Evaluates the test and then just the chosen branch, so a branch can guard against an error. With
// n = 0, {$cond: [{$eq: ["$n", 0]}, 0, {$divide: [10, "$n"]}]} gives 0 and the division never
// runs. CompileCond ensures that all three pointers are set.
struct Cond : Expression {
  ExprPtr test, then, otherwise;
  Result<Value> Eval(const Value& root) const override {
    auto t = test->Eval(root);
    if (!t) return t;
    return IsTruthy(*t) ? then->Eval(root) : otherwise->Eval(root);
  }
};

struct IfNull : Expression {
  std::vector<ExprPtr> args;
  Result<Value> Eval(const Value& root) const override {
    // Tests all arguments but the last, and stops at the first that is neither missing, null nor
    // undefined. The last is the fallback and is returned as it comes, even if it is null or
    // missing. CompileOperatorExpr requires two arguments, so back() has an element.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      auto v = args[i]->Eval(root);
      if (!v) return v;
      if (!v->IsMissing() && v->Type() != BSON_TYPE_NULL && v->Type() != BSON_TYPE_UNDEFINED) return v;
    }
    return args.back()->Eval(root);
  }
};

bool IsNullish(const Value& v) {
  return v.IsMissing() || v.Type() == BSON_TYPE_NULL || v.Type() == BSON_TYPE_UNDEFINED;
}

// The kind is tested first because documents and arrays carry no scalar. The arithmetic below
// dereferences v.scalar only after this check or a check for a date type.
bool IsNum(const Value& v) { return v.kind == Value::Kind::kScalar && IsNumber(v.Type()); }

// Arithmetic keeps the widest input type: int32, int64, double, decimal.
int Width(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_INT32: return 0;
    case BSON_TYPE_INT64: return 1;
    case BSON_TYPE_DOUBLE: return 2;
    default: return 3;
  }
}

// Builds the result in the width chosen by the caller. ival is used only when integral is true,
// otherwise exact is. An int32 result that doesn't fit grows to int64: 2147483647 + 1 has width 0,
// but 2147483648 is above INT32_MAX, so Int64 is returned. Width 1 stays int64 even for small
// values.
Value NumberOfWidth(int width, long double exact, bool integral, int64_t ival) {
  if (width <= 1 && integral) {
    if (width == 0 && ival >= INT32_MIN && ival <= INT32_MAX) return Value::Int32(static_cast<int32_t>(ival));
    return Value::Int64(ival);
  }
  if (width == 3) {
    bson_value_t d{};
    d.value_type = BSON_TYPE_DECIMAL128;
    char text[64];
    // The decimal is made by way of text, with 17 significant digits taken from the long double.
    std::snprintf(text, sizeof text, "%.17Lg", exact);
    bson_decimal128_from_string(text, &d.value.v_decimal128);
    return Value::FromBson(d);
  }
  return Value::Double(static_cast<double>(exact));
}

// Keeps two sums side by side: isum is exact while all inputs are integers, and dsum takes over
// once a non-integer appears or isum overflows. Arguments are checked in order, so a null returns
// null before a bad type further on is noticed, while a bad type ahead of the null is an error.
Result<Value> Add(const Args& args) {
  int width = 0;
  bool integral = true, have_date = false;
  int64_t isum = 0, date = 0;
  long double dsum = 0;
  for (const auto& a : args) {
    if (IsNullish(a)) return Value::Null();
    if (a.Type() == BSON_TYPE_DATE_TIME) {
      if (have_date) return Fail(16612, "Location16612", "only one date allowed in an $add expression");
      have_date = true;
      date = a.scalar->value.v_datetime;
      continue;
    }
    if (!IsNum(a))
      return TypeMismatch(std::string("$add only supports numeric or date types, not ") + TypeName(a.Type()));
    const bson_value_t& v = *a.scalar;
    width = std::max(width, Width(v.value_type));
    if (v.value_type == BSON_TYPE_INT32 || v.value_type == BSON_TYPE_INT64) {
      int64_t x = 0;
      NumberAsInt64(v, &x);
      // After an overflow isum holds a wrapped value, so clearing integral is what keeps it from
      // being used. dsum has added the same numbers all along and needs no repair.
      if (integral && __builtin_add_overflow(isum, x, &isum)) integral = false;
      dsum += x;
    } else {
      integral = false;
      dsum += NumberAsDouble(v);
    }
  }
  if (have_date) {
    long double ms = integral ? static_cast<long double>(isum) : dsum;
    // Numbers added to a date are milliseconds. The sum is rounded once at the end, so 0.5 + 0.5
    // adds 1 ms and not 2.
    return Value::Date(date + static_cast<int64_t>(std::llroundl(ms)));
  }
  if (width <= 1 && !integral) width = 2;  // int64 overflow turns into a double
  return NumberOfWidth(width, integral ? static_cast<long double>(isum) : dsum, integral, isum);
}

// Works like Add, with an exact product and a long double one kept together. The products start at
// 1, so an empty argument list gives Int32 1.
Result<Value> Multiply(const Args& args) {
  int width = 0;
  bool integral = true;
  int64_t iprod = 1;
  long double dprod = 1;
  for (const auto& a : args) {
    if (IsNullish(a)) return Value::Null();
    if (!IsNum(a))
      return TypeMismatch(std::string("$multiply only supports numeric types, not ") + TypeName(a.Type()));
    const bson_value_t& v = *a.scalar;
    width = std::max(width, Width(v.value_type));
    if (v.value_type == BSON_TYPE_INT32 || v.value_type == BSON_TYPE_INT64) {
      int64_t x = 0;
      NumberAsInt64(v, &x);
      if (integral && __builtin_mul_overflow(iprod, x, &iprod)) integral = false;
      dprod *= x;
    } else {
      integral = false;
      dprod *= NumberAsDouble(v);
    }
  }
  if (width <= 1 && !integral) width = 2;
  return NumberOfWidth(width, integral ? static_cast<long double>(iprod) : dprod, integral, iprod);
}

// Has three forms: date minus date gives the milliseconds between them as int64, date minus number
// gives a date, and number minus number follows the width rules. Number minus date is a type
// error.
Result<Value> Subtract(const Args& args) {
  if (args.size() != 2)
    return Fail(16020, "Location16020", "Expression $subtract takes exactly 2 arguments.");
  const Value &a = args[0], &b = args[1];
  if (IsNullish(a) || IsNullish(b)) return Value::Null();
  if (a.Type() == BSON_TYPE_DATE_TIME && b.Type() == BSON_TYPE_DATE_TIME)
    return Value::Int64(a.scalar->value.v_datetime - b.scalar->value.v_datetime);
  if (a.Type() == BSON_TYPE_DATE_TIME && IsNum(b))
    return Value::Date(a.scalar->value.v_datetime - std::llround(NumberAsDouble(*b.scalar)));
  if (!IsNum(a) || !IsNum(b))
    return TypeMismatch(std::string("can't $subtract ") + TypeName(b.Type()) + " from " + TypeName(a.Type()));
  int width = std::max(Width(a.Type()), Width(b.Type()));
  int64_t x = 0, y = 0, r = 0;
  // The exact path needs both operands to be integers and the difference to fit in int64.
  // Otherwise control falls to the floating result below, where the width is raised to at least 2
  // so that an overflow gives a double.
  if (width <= 1 && NumberAsInt64(*a.scalar, &x) && NumberAsInt64(*b.scalar, &y) &&
      !__builtin_sub_overflow(x, y, &r))
    return NumberOfWidth(width, r, true, r);
  return NumberOfWidth(std::max(width, 2),
                       static_cast<long double>(NumberAsDouble(*a.scalar)) - NumberAsDouble(*b.scalar), false, 0);
}

// The result is a double even for two integers that divide evenly: 6 / 3 gives 2.0. The zero test
// also catches negative zero, which compares equal to 0.
Result<Value> Divide(const Args& args) {
  if (args.size() != 2) return Fail(16020, "Location16020", "Expression $divide takes exactly 2 arguments.");
  if (IsNullish(args[0]) || IsNullish(args[1])) return Value::Null();
  if (!IsNum(args[0]) || !IsNum(args[1]))
    return TypeMismatch(std::string("$divide only supports numeric types, not ") + TypeName(args[0].Type()) +
                        " and " + TypeName(args[1].Type()));
  double d = NumberAsDouble(*args[1].scalar);
  if (d == 0) return BadValue("can't $divide by zero");
  return Value::Double(NumberAsDouble(*args[0].scalar) / d);
}

// Makes a two-argument comparison from a test on the sign of CompareTrees. The lambda keeps name
// as a bare pointer, so callers must pass a string that outlives the function; the table passes
// literals.
Fn Comparison(std::function<bool(int)> holds, const char* name) {
  return [holds, name](const Args& args) -> Result<Value> {
    if (args.size() != 2)
      return Fail(16020, "Location16020", std::string("Expression ") + name + " takes exactly 2 arguments.");
    return Value::Bool(holds(CompareTrees(args[0], args[1])));
  };
}

Result<Value> Concat(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (IsNullish(a)) return Value::Null();
    if (a.Type() != BSON_TYPE_UTF8)
      return Fail(16702, "Location16702",
                  std::string("$concat only supports strings, not ") + TypeName(a.Type()));
    out += StringOf(*a.scalar);
  }
  return Value::String(out);
}

Fn CaseFn(bool upper) {
  return [upper](const Args& args) -> Result<Value> {
    if (args.size() != 1) return Fail(16020, "Location16020", "Expression takes exactly 1 argument.");
    // Null and missing give an empty string here, whereas Concat gives null for them.
    if (IsNullish(args[0])) return Value::String("");
    std::string s;
    if (args[0].Type() == BSON_TYPE_UTF8) s = std::string(StringOf(*args[0].scalar));
    else if (args[0].kind == Value::Kind::kScalar) s = ValueToJson(*args[0].scalar);
    return Value::String(upper ? tv::text::Upper(s) : tv::text::Lower(s));
  };
}

// The argument count is tested first, and the message tests for an empty list again, so args[0] is
// not read when there are no arguments. A missing or null argument is an error, not a size of 0.
Result<Value> Size(const Args& args) {
  if (args.size() != 1 || !args[0].IsArray())
    return Fail(17124, "Location17124",
                std::string("The argument to $size must be an array. Type of argument is ") +
                    TypeName(args.empty() ? BSON_TYPE_EOD : args[0].Type()));
  return Value::Int32(static_cast<int32_t>(args[0].items.size()));
}

// Scans the array in order and stops at the first item that CompareTrees finds equal. The array is
// the second argument, and null there is an error.
Result<Value> InArray(const Args& args) {
  if (args.size() != 2) return Fail(16020, "Location16020", "Expression $in takes exactly 2 arguments.");
  if (!args[1].IsArray())
    return Fail(40081, "Location40081", std::string("$in requires an array as a second argument, found: ") +
                                            TypeName(args[1].Type()));
  for (const auto& x : args[1].items)
    if (CompareTrees(x, args[0]) == 0) return Value::Bool(true);
  return Value::Bool(false);
}

// ---- dates ----

struct Parts {
  int year, month, day, hour, minute, second, millis, yday, wday;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths need no leap-year case. Day 0 becomes 719468: era 4, day 135080 of the era, year 369
  // of the era, day 306 of the year and month index 10. That is January 1 of 1969 + 1 = 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // first lowered by 146096 to round down, which keeps doe within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, so they need one
  // year more.
  y = static_cast<int>(yy + (m <= 2));
}

// Splits milliseconds since 1970 into UTC calendar fields. A caller that wants another zone shifts
// ms beforehand, as FormatDate does.
Parts SplitDate(int64_t ms) {
  // Rounds down for times before 1970 so that rem is never negative. For ms = -1 this gives day -1
  // and rem 86399999, which is 23:59:59.999 on 1969-12-31.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rem = ms - days * 86400000;
  Parts p{};
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(rem / 3600000);
  p.minute = static_cast<int>(rem / 60000 % 60);
  p.second = static_cast<int>(rem / 1000 % 60);
  p.millis = static_cast<int>(rem % 1000);
  static const int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
  // The table holds the days before each month in a common year, and a leap year adds one from
  // March on. 2024-03-01 is 59 + 1 + 1 = 61.
  p.yday = kCum[p.month - 1] + p.day + (leap && p.month > 2 ? 1 : 0);
  // days % 7 can be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 11 % 7 = 4,
  // Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
  p.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday; 0 = Sunday
  return p;
}

// Offset in minutes of a time zone text: UTC, GMT, Z, +hh:mm, +hhmm, +hh.
Result<int> ZoneOffset(std::string_view tz) {
  if (tz == "UTC" || tz == "GMT" || tz == "Z" || tz == "Etc/UTC" || tz == "Etc/GMT") return 0;
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-')) {
    std::string digits;
    for (char c : tz.substr(1))
      if (c != ':') digits += c;
    // Requires two or four digits, so "+5" is rejected. This check also means std::stoi sees
    // nothing but digits and can't throw.
    bool ok = (digits.size() == 2 || digits.size() == 4) &&
              digits.find_first_not_of("0123456789") == std::string::npos;
    if (ok) {
      int h = std::stoi(digits.substr(0, 2)), m = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
      int off = h * 60 + m;
      // The sign applies to hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
      return tz[0] == '-' ? -off : off;
    }
  }
  return Fail(40485, "Location40485", "unrecognized time zone identifier: \"" + std::string(tz) + "\"");
}

// Timestamps and ObjectIds hold whole seconds, which are widened to 64 bits before the
// multiplication so that it can't overflow. Null isn't accepted here; DateToString and DatePart
// deal with it before calling.
Result<int64_t> DateMillis(const Value& v, const char* op) {
  switch (v.Type()) {
    case BSON_TYPE_DATE_TIME: return v.scalar->value.v_datetime;
    case BSON_TYPE_TIMESTAMP: return int64_t(v.scalar->value.v_timestamp.timestamp) * 1000;
    case BSON_TYPE_OID: return int64_t(bson_oid_get_time_t(&v.scalar->value.v_oid)) * 1000;
    default:
      return Fail(16006, "Location16006",
                  std::string("can't convert from BSON type ") + TypeName(v.Type()) + " to Date" +
                      (op ? "" : ""));
  }
}

Result<std::string> FormatDate(std::string_view fmt, int64_t ms, int offset_min) {
  // Shifts the instant by the offset and then splits it as if it were UTC, which gives local clock
  // fields. With ms = 0 and an offset of -330 the fields read 18:30 on 1969-12-31.
  Parts p = SplitDate(ms + int64_t(offset_min) * 60000);
  std::string out;
  char buf[32];
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 >= fmt.size())
      return Fail(18535, "Location18535", "Unmatched '%' at end of format string");
    char c = fmt[++i];
    switch (c) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04d", p.year); break;
      case 'm': std::snprintf(buf, sizeof buf, "%02d", p.month); break;
      case 'd': std::snprintf(buf, sizeof buf, "%02d", p.day); break;
      case 'H': std::snprintf(buf, sizeof buf, "%02d", p.hour); break;
      case 'M': std::snprintf(buf, sizeof buf, "%02d", p.minute); break;
      case 'S': std::snprintf(buf, sizeof buf, "%02d", p.second); break;
      case 'L': std::snprintf(buf, sizeof buf, "%03d", p.millis); break;
      case 'j': std::snprintf(buf, sizeof buf, "%03d", p.yday); break;
      // wday counts from 0 for Sunday. %w prints 1 for Sunday to 7 for Saturday, and %u prints 1
      // for Monday to 7 for Sunday.
      case 'w': std::snprintf(buf, sizeof buf, "%d", p.wday + 1); break;
      case 'u': std::snprintf(buf, sizeof buf, "%d", p.wday == 0 ? 7 : p.wday); break;
      case 'z':
        // The sign is printed apart from the digits because an offset of -30 has 0 whole hours,
        // which would lose it. -330 prints as -0530.
        std::snprintf(buf, sizeof buf, "%c%02d%02d", offset_min < 0 ? '-' : '+', std::abs(offset_min) / 60,
                      std::abs(offset_min) % 60);
        break;
      case 'Z': std::snprintf(buf, sizeof buf, "%d", offset_min); break;
      case '%': std::snprintf(buf, sizeof buf, "%%"); break;
      default:
        return Fail(18536, "Location18536", std::string("Invalid format character '%") + c + "' in format string");
    }
    out += buf;
  }
  return out;
}

// Only date is required; the other pointers may be null, and Eval tests them before use.
struct DateToString : Expression {
  ExprPtr date, format, timezone, on_null;
  Result<Value> Eval(const Value& root) const override {
    auto d = date->Eval(root);
    if (!d) return d;
    std::string fmt = "%Y-%m-%dT%H:%M:%S.%LZ";
    if (format) {
      auto f = format->Eval(root);
      if (!f) return f;
      if (IsNullish(*f)) return Value::Null();
      if (f->Type() != BSON_TYPE_UTF8)
        return Fail(18533, "Location18533",
                    std::string("$dateToString requires that 'format' be a string, found: ") + TypeName(f->Type()));
      fmt = std::string(StringOf(*f->scalar));
    }
    int offset = 0;
    if (timezone) {
      auto tz = timezone->Eval(root);
      if (!tz) return tz;
      if (IsNullish(*tz)) return Value::Null();
      if (tz->Type() != BSON_TYPE_UTF8)
        return Fail(40517, "Location40517", std::string("timezone must evaluate to a string, found ") +
                                                TypeName(tz->Type()));
      auto off = ZoneOffset(StringOf(*tz->scalar));
      if (!off) return std::unexpected(off.error());
      offset = *off;
    }
    // The null test on the date waits until format and timezone have been handled. A null format
    // or timezone thus gives null without consulting on_null, and one of the wrong type is an
    // error even when the date is null. The format's own % codes are checked only for a real date.
    if (IsNullish(*d)) {
      if (on_null) return on_null->Eval(root);
      return Value::Null();
    }
    auto ms = DateMillis(*d, "$dateToString");
    if (!ms) return std::unexpected(ms.error());
    auto text = FormatDate(fmt, *ms, offset);
    if (!text) return std::unexpected(text.error());
    return Value::String(*text);
  }
};

// One function serves all the date part operators; the member pointer selects which field of Parts
// to return. The fields are in UTC.
Fn DatePart(int Parts::*field) {
  return [field](const Args& args) -> Result<Value> {
    if (args.size() != 1) return Fail(16020, "Location16020", "Expression takes exactly 1 argument.");
    if (IsNullish(args[0])) return Value::Null();
    auto ms = DateMillis(args[0], nullptr);
    if (!ms) return std::unexpected(ms.error());
    Parts p = SplitDate(*ms);
    return Value::Int32(p.*field);
  };
}

const std::map<std::string, Fn, std::less<>>& Functions() {
  // Built once, on first use, and only read afterwards. std::less<> lets find take a string_view
  // without making a string. Functions that need a fixed number of arguments check it themselves
  // when they run, so a wrong count shows up on evaluation and not on compiling.
  static const std::map<std::string, Fn, std::less<>> kFns = {
      {"$add", Add},
      {"$subtract", Subtract},
      {"$multiply", Multiply},
      {"$divide", Divide},
      {"$eq", Comparison([](int c) { return c == 0; }, "$eq")},
      {"$ne", Comparison([](int c) { return c != 0; }, "$ne")},
      {"$gt", Comparison([](int c) { return c > 0; }, "$gt")},
      {"$gte", Comparison([](int c) { return c >= 0; }, "$gte")},
      {"$lt", Comparison([](int c) { return c < 0; }, "$lt")},
      {"$lte", Comparison([](int c) { return c <= 0; }, "$lte")},
      {"$cmp", [](const Args& a) -> Result<Value> {
         if (a.size() != 2) return Fail(16020, "Location16020", "Expression $cmp takes exactly 2 arguments.");
         int c = CompareTrees(a[0], a[1]);
         // Reduces the comparison to exactly -1, 0 or 1, since only the sign of CompareTrees is
         // relied on here.
         return Value::Int32(c < 0 ? -1 : c > 0 ? 1 : 0);
       }},
      {"$and", [](const Args& a) -> Result<Value> {
         for (const auto& x : a)
           if (!IsTruthy(x)) return Value::Bool(false);
         // With no arguments $and is true, and $or below is false.
         return Value::Bool(true);
       }},
      {"$or", [](const Args& a) -> Result<Value> {
         for (const auto& x : a)
           if (IsTruthy(x)) return Value::Bool(true);
         return Value::Bool(false);
       }},
      {"$not", [](const Args& a) -> Result<Value> {
         if (a.size() != 1) return Fail(16020, "Location16020", "Expression $not takes exactly 1 argument.");
         return Value::Bool(!IsTruthy(a[0]));
       }},
      {"$concat", Concat},
      {"$toLower", CaseFn(false)},
      {"$toUpper", CaseFn(true)},
      {"$size", Size},
      {"$in", InArray},
      {"$year", DatePart(&Parts::year)},
      {"$month", DatePart(&Parts::month)},
      {"$dayOfMonth", DatePart(&Parts::day)},
      {"$hour", DatePart(&Parts::hour)},
      {"$minute", DatePart(&Parts::minute)},
      {"$second", DatePart(&Parts::second)},
      {"$millisecond", DatePart(&Parts::millis)},
  };
  return kFns;
}

// An array is a list of arguments and anything else is a single argument. So {$size: "$a"} passes
// one argument, while {$size: [1, 2]} passes two and fails; a literal array has to be wrapped, as
// in [[1, 2]].
Result<std::vector<ExprPtr>> CompileArgs(const bson_value_t& v) {
  std::vector<ExprPtr> out;
  if (v.value_type == BSON_TYPE_ARRAY) {
    bson_iter_t it;
    InitIterOf(&it, v);
    while (bson_iter_next(&it)) {
      auto e = CompileExpression(*bson_iter_value(&it));
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
  } else {
    auto e = CompileExpression(v);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<ExprPtr> CompileDateToString(const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_DOCUMENT)
    return Fail(18629, "Location18629", "$dateToString only supports an object as its argument");
  auto out = std::make_shared<DateToString>();
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    // The value is compiled before its key is checked, so an error inside it is reported ahead of
    // an unknown name. If a name is repeated, the last one wins.
    auto e = CompileExpression(*bson_iter_value(&it));
    if (!e) return std::unexpected(e.error());
    if (k == "date") out->date = *e;
    else if (k == "format") out->format = *e;
    else if (k == "timezone") out->timezone = *e;
    else if (k == "onNull") out->on_null = *e;
    else
      return Fail(18534, "Location18534", "Unrecognized argument to $dateToString: " + std::string(k));
  }
  if (!out->date) return Fail(18628, "Location18628", "Missing 'date' parameter to $dateToString");
  return ExprPtr(out);
}

// Takes either [if, then, else] or a document with those names. Both ways end with all three parts
// set, because Cond::Eval dereferences them without a test.
Result<ExprPtr> CompileCond(const bson_value_t& v) {
  auto out = std::make_shared<Cond>();
  if (v.value_type == BSON_TYPE_ARRAY) {
    auto args = CompileArgs(v);
    if (!args) return std::unexpected(args.error());
    if (args->size() != 3) return Fail(16020, "Location16020", "Expression $cond takes exactly 3 arguments.");
    out->test = (*args)[0];
    out->then = (*args)[1];
    out->otherwise = (*args)[2];
    return ExprPtr(out);
  }
  if (v.value_type != BSON_TYPE_DOCUMENT) return Fail(16020, "Location16020", "Expression $cond takes exactly 3 arguments.");
  bson_iter_t it;
  InitIterOf(&it, v);
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    auto e = CompileExpression(*bson_iter_value(&it));
    if (!e) return std::unexpected(e.error());
    if (k == "if") out->test = *e;
    else if (k == "then") out->then = *e;
    else if (k == "else") out->otherwise = *e;
    else return Fail(17083, "Location17083", "Unrecognized parameter to $cond: " + std::string(k));
  }
  if (!out->test) return Fail(17080, "Location17080", "Missing 'if' parameter to $cond");
  if (!out->then) return Fail(17081, "Location17081", "Missing 'then' parameter to $cond");
  if (!out->otherwise) return Fail(17082, "Location17082", "Missing 'else' parameter to $cond");
  return ExprPtr(out);
}

Result<ExprPtr> CompileOperatorExpr(std::string_view op, const bson_value_t& v) {
  // The operand is stored without being compiled, so {$literal: "$a"} yields the text "$a" and not
  // the field a.
  if (op == "$literal") return ExprPtr(std::make_shared<Literal>(Value::FromBson(v)));
  if (op == "$dateToString") return CompileDateToString(v);
  if (op == "$cond") return CompileCond(v);
  if (op == "$ifNull") {
    auto args = CompileArgs(v);
    if (!args) return std::unexpected(args.error());
    if (args->size() < 2) return Fail(1257300, "Location1257300", "$ifNull needs at least two arguments");
    auto out = std::make_shared<IfNull>();
    out->args = std::move(*args);
    return ExprPtr(out);
  }
  auto& fns = Functions();
  // The name is looked up before the arguments are compiled, so an unknown operator is reported
  // first.
  auto found = fns.find(op);
  if (found == fns.end())
    return Fail(168, "InvalidPipelineOperator", "Unrecognized expression '" + std::string(op) + "'");
  auto args = CompileArgs(v);
  if (!args) return std::unexpected(args.error());
  auto call = std::make_shared<Call>();
  call->args = std::move(*args);
  call->fn = found->second;
  return ExprPtr(call);
}

}  // namespace

// Through an array the same part is applied to the items, and the matches are gathered into a new
// array. For {a: [{b: 1}, {c: 2}, 5, {b: 3}]} the path a.b gives [1, 3]. An array with no match
// gives an empty array, not a missing value. A numeric part is not a position here, unlike in
// CollectPath.
Value PathValue(const Value& root, const std::vector<std::string>& parts, size_t from) {
  if (from == parts.size()) return root;
  if (root.IsDocument()) {
    const Value* child = root.Find(parts[from]);
    if (!child) return Value();
    if (from + 1 == parts.size()) return *child;
    return PathValue(*child, parts, from + 1);
  }
  if (root.IsArray()) {
    Value out = Value::EmptyArray();
    for (const auto& item : root.items) {
      if (!item.IsDocument() && !item.IsArray()) continue;
      Value v = PathValue(item, parts, from);
      if (!v.IsMissing()) out.items.push_back(std::move(v));
    }
    return out;
  }
  return Value();
}

// False, null, undefined, missing and numeric zero are false. All else is true, including empty
// strings, arrays and documents.
bool IsTruthy(const Value& v) {
  if (v.IsMissing()) return false;
  if (v.kind != Value::Kind::kScalar) return true;
  const bson_value_t& s = *v.scalar;
  switch (s.value_type) {
    case BSON_TYPE_BOOL: return s.value.v_bool;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return false;
    default: return !IsNumber(s.value_type) || NumberAsDouble(s) != 0;
  }
}

Result<ExprPtr> CompileExpression(const bson_value_t& spec) {
  // Counts this call for as long as it is on the stack. Nested operands come back through
  // CompileExpression, so one guard here bounds the whole recursion, and the 101st level is
  // refused.
  NestingGuard guard;
  if (guard.TooDeep()) return BadValue("exceeded maximum expression nesting depth of 100");
  if (spec.value_type == BSON_TYPE_UTF8) {
    std::string_view s = StringOf(spec);
    if (s.size() >= 2 && s[0] == '$' && s[1] == '$') {
      std::string_view rest = s.substr(2);
      // For "$$ROOT.a.b" var is "ROOT" and tail is "a.b". Without a dot, find returns npos and var
      // takes the whole rest.
      std::string_view var = rest.substr(0, rest.find('.'));
      std::string_view tail = var.size() < rest.size() ? rest.substr(var.size() + 1) : "";
      if (var == "NOW") return ExprPtr(std::make_shared<Now>());
      if (var == "REMOVE") return ExprPtr(std::make_shared<Literal>(Value()));
      if (var != "ROOT" && var != "CURRENT")
        return Fail(17276, "Location17276", "Use of undefined variable: " + std::string(var));
      auto fp = std::make_shared<FieldPath>();
      // With no tail the parts stay empty, which FieldPath reads as the whole document.
      if (!tail.empty()) fp->parts = SplitPath(tail);
      return ExprPtr(fp);
    }
    if (!s.empty() && s[0] == '$') {
      if (s.size() == 1) return Fail(16872, "Location16872", "'$' by itself is not a valid FieldPath");
      auto fp = std::make_shared<FieldPath>();
      fp->parts = SplitPath(s.substr(1));
      // SplitPath keeps empty parts, so paths such as "$a..b" or "$a." are caught here.
      for (const auto& p : fp->parts)
        if (p.empty()) return Fail(15998, "Location15998", "FieldPath field names may not be empty strings.");
      return ExprPtr(fp);
    }
    return ExprPtr(std::make_shared<Literal>(Value::FromBson(spec)));
  }
  if (spec.value_type == BSON_TYPE_ARRAY) {
    auto out = std::make_shared<ArrayExpr>();
    auto items = CompileArgs(spec);
    if (!items) return std::unexpected(items.error());
    out->items = std::move(*items);
    return ExprPtr(out);
  }
  if (spec.value_type == BSON_TYPE_DOCUMENT) {
    bson_iter_t it;
    InitIterOf(&it, spec);
    int n = 0;
    bool has_op = false;
    // The first pass only counts fields and looks for a $ key, because an operator must stand
    // alone: {$add: [1, 2], x: 1} is rejected. The iterator is then spent, so both uses below
    // start it again. An empty document has no operator and builds an empty document.
    while (bson_iter_next(&it)) {
      ++n;
      if (bson_iter_key(&it)[0] == '$') has_op = true;
    }
    if (has_op) {
      if (n != 1)
        return Fail(15983, "Location15983",
                    "an expression specification must contain exactly one field, the name of the expression. "
                    "Found " + std::to_string(n) + " fields in " + ValueToJson(spec));
      InitIterOf(&it, spec);
      bson_iter_next(&it);
      return CompileOperatorExpr(bson_iter_key(&it), *bson_iter_value(&it));
    }
    auto out = std::make_shared<ObjectExpr>();
    InitIterOf(&it, spec);
    while (bson_iter_next(&it)) {
      auto e = CompileExpression(*bson_iter_value(&it));
      if (!e) return e;
      out->fields.emplace_back(bson_iter_key(&it), std::move(*e));
    }
    return ExprPtr(out);
  }
  return ExprPtr(std::make_shared<Literal>(Value::FromBson(spec)));
}

}  // namespace docstore
