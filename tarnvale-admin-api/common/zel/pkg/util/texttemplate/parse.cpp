// Parser: splits the text into literal runs and actions, lexes each action
// and builds the tree, checking blocks, variables and function names.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/hex.h"
#include "lib/text/trim.h"
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tadmin::common::zel::pkg::util::texttemplate::detail {

namespace {

using errors::Result;

// Thrown by both the lexer and the parser to leave nested calls at once; ParseText catches it. The
// pos member is a byte offset into the whole template text, from which ParseText works out the
// line number.
struct ParseError {
  std::size_t pos;
  std::string message;
};

// The template language's white space.
constexpr std::string_view kSpaceChars = " \t\r\n";
bool IsSpace(char c) { return kSpaceChars.find(c) != std::string_view::npos; }
// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one token without being decoded.
// The cast matters where char is signed, since such bytes would otherwise compare as negative.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Blanks are tokens too, because they separate operands: ".X.Y" is one operand with two fields,
// ".X .Y" is two operands. Besides strings, character constants fill value, with the code point in
// decimal, and NumberLiteral recognises them by that.
struct Token {
  enum class Kind { kSpace, kIdent, kField, kDot, kVar, kString, kNumber, kLParen, kRParen, kPipe, kDeclare,
                    kAssign, kComma };
  Kind kind;
  std::size_t pos;
  std::string text;   // as written
  std::string value;  // decoded string literal
};

struct Action {
  std::size_t pos;  // of "{{"
  std::vector<Token> tokens;
};

// A literal run or an action, in text order.
struct Item {
  // Selects which of the later members is filled: text for a literal run, action for an action.
  bool is_action;
  std::size_t pos;
  std::string text;
  Action action;
};

// Expects a code point that Unquote has already checked. For example, 0xE9 takes the second
// branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Go's interpreted string literal, quotes included.
bool Unquote(std::string_view lit, std::string& out) {
  out.clear();
  // Starts behind the opening quote and stops before the closing one, so lit must carry both.
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= lit.size() - 1) return false;
    char e = lit[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // This bound can still let the closing quote into the digit window, but a quote is no hex
        // digit, so the loop below returns false on it.
        if (i + n >= lit.size()) return false;
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          int d = tv::text::HexValue(lit[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          // Surrogate halves and values past the end of Unicode have no UTF-8 form, so the literal
          // is refused before AppendUtf8 sees them.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
          AppendUtf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 >= lit.size()) return false;
          int v = 0;
          for (std::size_t k = 0; k < 3; ++k) {
            char d = lit[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + (d - '0');
          }
          // Three octal digits can reach 511, but the escape has to fit one byte: \377 is 255 and
          // passes, \400 is 256 and fails.
          if (v > 255) return false;
          out += static_cast<char>(v);
          // Skips two of the three digits; the increment of the for loop passes the remaining one.
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

// Run alternates between copying a literal run and handing the following action to LexAction,
// which returns the offset just behind the closing delimiter. The text is held as a view, so it
// must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(text) {}

  std::vector<Item> Run() {
    std::vector<Item> items;
    std::size_t i = 0;
    bool trim_next = false;
    // The bound is inclusive so that a text ending in an action gets a last pass with i equal to
    // the size; the literal is then empty and the missing "{{" ends the loop.
    while (i <= t_.size()) {
      std::size_t open = t_.find("{{", i);
      std::size_t end = open == std::string_view::npos ? t_.size() : open;
      std::string_view lit = t_.substr(i, end - i);
      // Set by the action that closed just before this run, when it ended in "-}}".
      if (trim_next) {
        lit = tv::text::TrimLeft(lit, kSpaceChars);
      }
      // The dash is a trim marker only with a blank behind it. In "{{- 3}}" lexing starts at open
      // + 4, past dash and blank; in "{{-3}}" it starts at open + 2 and the dash becomes the sign
      // of the number.
      bool trim_left = open != std::string_view::npos && open + 3 < t_.size() && t_[open + 2] == '-' &&
                       IsSpace(t_[open + 3]);
      if (trim_left) {
        lit = tv::text::TrimRight(lit, kSpaceChars);
      }
      if (!lit.empty()) items.push_back(Item{false, i, std::string(lit), {}});
      if (open == std::string_view::npos) break;
      std::size_t p = open + 2 + (trim_left ? 2 : 0);
      Action a{open, {}};
      p = LexAction(p, a, trim_next);
      // A comment leaves no item behind. An empty action is kept, because the parser must see it
      // to report the missing value at its position.
      if (!a.tokens.empty() || !comment_) items.push_back(Item{true, open, {}, std::move(a)});
      i = p;
    }
    return items;
  }

 private:
  [[noreturn]] void Fail(std::size_t pos, std::string msg) { throw ParseError{pos, std::move(msg)}; }

  // True when "-}}" or "}}" (after blanks) closes the action at p; sets len and trim.
  bool AtClose(std::size_t p, std::size_t& len, bool& trim) const {
    if (t_.compare(p, 2, "}}") == 0) {
      len = 2;
      trim = false;
      return true;
    }
    // The blank belongs to the delimiter, hence length 4. Callers must pass p below the text size,
    // since t_[p] is read here.
    if (IsSpace(t_[p]) && p + 3 < t_.size() && t_.compare(p + 1, 3, "-}}") == 0) {
      len = 4;
      trim = true;
      return true;
    }
    return false;
  }

  std::size_t LexAction(std::size_t p, Action& a, bool& trim_next) {
    // The flag outlives the call because Run reads it afterwards, so it has to be cleared for each
    // action.
    comment_ = false;
    std::size_t start = p;
    // A comment fills the whole action.
    std::size_t q = p;
    if (t_.compare(q, 2, "/*") == 0) {
      std::size_t close = t_.find("*/", q + 2);
      if (close == std::string_view::npos) Fail(start, "unclosed comment");
      q = close + 2;
      std::size_t len;
      bool trim;
      // The closing delimiter must follow the comment directly, or after the single blank of "
      // -}}"; a comment cannot share an action with other tokens.
      if (q < t_.size() && AtClose(q, len, trim)) {
        comment_ = true;
        trim_next = trim;
        return q + len;
      }
      Fail(start, "comment ends before closing delimiter");
    }
    int paren = 0;
    while (true) {
      if (p >= t_.size()) Fail(start, "unclosed action");
      std::size_t len;
      bool trim;
      // Tested before the character cases so that neither "}}" nor the blank of " -}}" is lexed as
      // part of the action.
      if (AtClose(p, len, trim)) {
        if (paren > 0) Fail(p, "unclosed left paren");
        trim_next = trim;
        return p + len;
      }
      char c = t_[p];
      std::size_t b = p;
      if (IsSpace(c)) {
        while (p < t_.size() && IsSpace(t_[p])) {
          std::size_t l2;
          bool t2;
          // Ends the run one blank early when that blank opens " -}}". With two blanks before
          // "-}}", the first becomes a kSpace token and the second is left for AtClose on the next
          // round.
          if (AtClose(p, l2, t2) && t2) break;
          ++p;
        }
        if (p > b) Push(a, Token::Kind::kSpace, b, p);
        continue;
      }
      if (c == '"') {
        ++p;
        while (p < t_.size() && t_[p] != '"') {
          if (t_[p] == '\n') Fail(b, "unterminated quoted string");
          // Steps over the escaped character so that \" does not end the string. If the backslash
          // is the last byte, p passes the size, and the check after the loop reports it.
          if (t_[p] == '\\') ++p;
          ++p;
        }
        if (p >= t_.size()) Fail(b, "unterminated quoted string");
        ++p;
        Token tk{Token::Kind::kString, b, std::string(t_.substr(b, p - b)), {}};
        if (!Unquote(tk.text, tk.value)) Fail(b, "unquote: invalid syntax");
        a.tokens.push_back(std::move(tk));
        continue;
      }
      if (c == '`') {
        std::size_t close = t_.find('`', p + 1);
        if (close == std::string_view::npos) Fail(b, "unterminated raw quoted string");
        p = close + 1;
        // A raw string takes the bytes between the backquotes as they are: no escapes are decoded,
        // and line breaks may occur inside.
        Token tk{Token::Kind::kString, b, std::string(t_.substr(b, p - b)),
                 std::string(t_.substr(b + 1, close - b - 1))};
        a.tokens.push_back(std::move(tk));
        continue;
      }
      if (c == '\'') {
        ++p;
        if (p < t_.size() && t_[p] == '\\') ++p;
        while (p < t_.size() && t_[p] != '\'') ++p;
        if (p >= t_.size()) Fail(b, "unterminated character constant");
        ++p;
        std::string lit(t_.substr(b, p - b));
        // Swaps the quotes for double ones so that Unquote can decode the escapes here too.
        std::string dq = "\"" + lit.substr(1, lit.size() - 2) + "\"";
        std::string v;
        if (!Unquote(dq, v) || v.empty()) Fail(b, "malformed character constant: " + lit);
        // A character constant is its code point number.
        std::uint32_t cp = static_cast<unsigned char>(v[0]);
        // Decodes the leading UTF-8 sequence by hand. For the bytes C3 A9, n is 1, the mask 0x3F
        // >> 1 leaves 3, and (3 << 6) | 0x29 gives 233.
        if (cp >= 0x80) {
          int n = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : 1;
          cp &= 0x3F >> n;
          for (int k = 1; k <= n && k < static_cast<int>(v.size()); ++k) cp = (cp << 6) | (v[k] & 0x3F);
        }
        a.tokens.push_back(Token{Token::Kind::kNumber, b, lit, std::to_string(cp)});
        continue;
      }
      if (c == '(') {
        ++paren;
        Push(a, Token::Kind::kLParen, b, ++p);
        continue;
      }
      if (c == ')') {
        // Together with the check at the closing delimiter this guarantees balanced parentheses,
        // so each opening one that the parser meets has its partner in the same action.
        if (--paren < 0) Fail(b, "unexpected right paren");
        Push(a, Token::Kind::kRParen, b, ++p);
        continue;
      }
      if (c == '|') {
        Push(a, Token::Kind::kPipe, b, ++p);
        continue;
      }
      if (c == ',') {
        Push(a, Token::Kind::kComma, b, ++p);
        continue;
      }
      if (c == ':') {
        if (p + 1 < t_.size() && t_[p + 1] == '=') {
          p += 2;
          Push(a, Token::Kind::kDeclare, b, p);
          continue;
        }
        Fail(b, "expected :=");
      }
      if (c == '=') {
        Push(a, Token::Kind::kAssign, b, ++p);
        continue;
      }
      if (c == '$') {
        ++p;
        while (p < t_.size() && IsAlnum(t_[p])) ++p;
        Push(a, Token::Kind::kVar, b, p);
        continue;
      }
      if (c == '.') {
        // Decides between the three uses of a dot: ".5" is a number, ".X" a field, and a dot
        // followed by neither a digit nor a letter is the current value.
        if (p + 1 < t_.size() && t_[p + 1] >= '0' && t_[p + 1] <= '9') {
          p = LexNumber(p);
          Push(a, Token::Kind::kNumber, b, p);
          continue;
        }
        ++p;
        if (p < t_.size() && IsAlnum(t_[p])) {
          while (p < t_.size() && IsAlnum(t_[p])) ++p;
          // The token keeps its leading dot; ParseOperand cuts it off when it collects the field
          // name.
          Push(a, Token::Kind::kField, b, p);
        } else {
          Push(a, Token::Kind::kDot, b, p);
        }
        continue;
      }
      if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
        p = LexNumber(p);
        Push(a, Token::Kind::kNumber, b, p);
        continue;
      }
      if (IsAlnum(c)) {
        while (p < t_.size() && IsAlnum(t_[p])) ++p;
        Push(a, Token::Kind::kIdent, b, p);
        continue;
      }
      Fail(b, std::string("unrecognized character in action: ") + c);
    }
  }

  // Takes the longest run that might be a number and leaves the judgement to NumberLiteral, so
  // "12abc" is one token and fails later as a whole. A sign inside the run is accepted just after
  // an e, as in "1e-3".
  std::size_t LexNumber(std::size_t p) {
    std::size_t b = p;
    if (t_[p] == '-' || t_[p] == '+') ++p;
    while (p < t_.size() && (IsAlnum(t_[p]) || t_[p] == '.' ||
                             ((t_[p] == '-' || t_[p] == '+') && (t_[p - 1] == 'e' || t_[p - 1] == 'E')))) {
      ++p;
    }
    if (p == b + 1 && (t_[b] == '-' || t_[b] == '+')) Fail(b, "bad number syntax: " + std::string(1, t_[b]));
    return p;
  }

  void Push(Action& a, Token::Kind k, std::size_t b, std::size_t e) {
    a.tokens.push_back(Token{k, b, std::string(t_.substr(b, e - b)), {}});
  }

  std::string_view t_;
  bool comment_ = false;
};

// Tries an integer first and a float second. If neither fits the whole token, it returns a default
// Value, which ParseOperand recognises with IsValid and reports as bad syntax.
Value NumberLiteral(const Token& tk) {
  if (!tk.value.empty()) return Value::Int(std::stoll(tk.value));  // character constant
  std::string s = tk.text;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  bool neg = false;
  std::string_view d = digits;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  // The prefix picks the base and is removed, since from_chars does not accept it: "0x1F" is read
  // as "1F" in base 16, giving 31, and "017" as "17" in base 8, giving 15. A lone "0" stays
  // decimal, and "0.5" escapes the octal rule through its dot.
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) base = 2, d.remove_prefix(2);
  else if (d.size() > 1 && d[0] == '0' && d.find_first_of(".eE") == std::string_view::npos) base = 8, d.remove_prefix(1);
  std::uint64_t u = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (r.ec == std::errc() && r.ptr == d.data() + d.size()) {
    // Negative numbers reach one further than positive ones. For -9223372036854775808, u is 2^63,
    // and 0 - u wraps to the same bits, which the cast turns into INT64_MIN.
    if (u <= static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
      return Value::Int(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
    }
  }
  double f = 0;
  // from_chars takes a leading minus but not a plus, so the plus is skipped. "1e3" arrives here
  // because the integer attempt stopped at the e, and becomes 1000.0.
  auto rf = std::from_chars(digits.data() + (digits[0] == '+' ? 1 : 0), digits.data() + digits.size(), f);
  if (rf.ec == std::errc() && rf.ptr == digits.data() + digits.size() && base == 10) return Value::Float(f);
  return Value();
}

// Recursive descent over the items. ParseList and ParseBlock call each other and share the cursor
// next_, so an outer list goes on where the nested block ended. The text and the function map are
// held by reference and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const FuncMap& funcs, std::vector<Item> items)
      : text_(text), funcs_(funcs), items_(std::move(items)) {}

  tree::List Run() {
    // The root variable exists before any declaration, so "$" passes the same lookup as declared
    // names.
    vars_ = {"$"};
    std::string stop;
    tree::List list = ParseList(stop, nullptr);
    // ParseList returned on an {{end}} or {{else}} although no block was open at this level.
    if (!stop.empty()) Fail(stop_pos_, "unexpected {{" + stop + "}}");
    return list;
  }

 private:
  [[noreturn]] void Fail(std::size_t pos, std::string msg) { throw ParseError{pos, std::move(msg)}; }

  // Reads nodes up to {{end}} or {{else ...}}; stop gets "end"/"else", or
  // stays empty at the end of the text. else_rest: the tokens after "else".
  tree::List ParseList(std::string& stop, std::vector<Token>* else_rest) {
    tree::List list;
    stop.clear();
    while (next_ < items_.size()) {
      Item& it = items_[next_++];
      if (!it.is_action) {
        list.push_back(tree::Node{tree::Node::Kind::kText, it.pos, it.text, nullptr, nullptr, nullptr});
        continue;
      }
      std::vector<Token> toks = Trim(it.action.tokens);
      if (toks.empty()) Fail(it.pos, "missing value for command");
      const Token& first = toks[0];
      if (first.kind == Token::Kind::kIdent) {
        std::string_view w = first.text;
        // The cursor has already moved past the keyword. Whether it fits is decided by the caller,
        // which knows if a block is open and whether its else was already read.
        if (w == "end" || w == "else") {
          stop = std::string(w);
          stop_pos_ = it.pos;
          if (w == "end" && toks.size() > 1) Fail(it.pos, "unexpected " + Describe(toks[1]) + " in end");
          if (else_rest) *else_rest = std::vector<Token>(toks.begin() + 1, toks.end());
          return list;
        }
        if (w == "if" || w == "with" || w == "range") {
          list.push_back(ParseBlock(std::string(w), it.pos, std::vector<Token>(toks.begin() + 1, toks.end())));
          continue;
        }
        if (w == "break" || w == "continue") {
          if (range_depth_ == 0) Fail(it.pos, "{{" + std::string(w) + "}} outside {{range}}");
          if (toks.size() > 1) Fail(it.pos, "unexpected " + Describe(toks[1]) + " in {{" + std::string(w) + "}}");
          auto k = w == "break" ? tree::Node::Kind::kBreak : tree::Node::Kind::kContinue;
          list.push_back(tree::Node{k, it.pos, {}, nullptr, nullptr, nullptr});
          continue;
        }
        // Refused here by name; otherwise they would go on to ParsePipe and be looked up as
        // functions.
        if (w == "define" || w == "template" || w == "block") {
          Fail(it.pos, "{{" + std::string(w) + "}} is not supported");
        }
      }
      auto pipe = ParsePipe(toks, it.pos, "command", false);
      list.push_back(tree::Node{tree::Node::Kind::kAction, it.pos, {}, std::move(pipe), nullptr, nullptr});
    }
    return list;
  }

  tree::Node ParseBlock(const std::string& kw, std::size_t pos, std::vector<Token> toks) {
    // Taken before the header is parsed, so a variable declared in the header, such as the $p of a
    // range, goes out of scope with the block.
    std::size_t mark = vars_.size();
    tree::Node n;
    n.kind = kw == "if" ? tree::Node::Kind::kIf : kw == "with" ? tree::Node::Kind::kWith : tree::Node::Kind::kRange;
    n.pos = pos;
    n.pipe = ParsePipe(Trim(toks), pos, kw, kw == "range");
    if (n.kind == tree::Node::Kind::kRange) ++range_depth_;
    std::string stop;
    std::vector<Token> rest;
    n.body = std::make_shared<tree::List>(ParseList(stop, &rest));
    // Lowered before the else part is parsed: that part runs outside the loop, so a {{break}} in
    // it needs another range around this one.
    if (n.kind == tree::Node::Kind::kRange) --range_depth_;
    if (stop.empty()) Fail(text_.size(), "unexpected EOF");
    if (stop == "else") {
      rest = Trim(rest);
      if (!rest.empty()) {
        // else if / else with: a nested block that shares the final {{end}}.
        if (rest[0].kind != Token::Kind::kIdent || (rest[0].text != "if" && rest[0].text != "with")) {
          Fail(stop_pos_, "unexpected " + Describe(rest[0]) + " in else");
        }
        vars_.resize(mark);
        std::string inner_kw = rest[0].text;
        std::size_t inner_pos = stop_pos_;
        tree::List else_list;
        // The nested call consumes the shared {{end}}, which is why this branch returns without
        // looking for one. Reading on would take the {{end}} of an enclosing block.
        else_list.push_back(ParseBlock(inner_kw, inner_pos, std::vector<Token>(rest.begin() + 1, rest.end())));
        n.else_body = std::make_shared<tree::List>(std::move(else_list));
        vars_.resize(mark);
        return n;
      }
      n.else_body = std::make_shared<tree::List>(ParseList(stop, &rest));
      if (stop.empty()) Fail(text_.size(), "unexpected EOF");
      // Reached on a second {{else}} in the same block.
      if (stop != "end") Fail(stop_pos_, "expected end; found {{else}}");
    }
    vars_.resize(mark);
    return n;
  }

  static std::vector<Token> Trim(const std::vector<Token>& t) {
    std::size_t b = 0, e = t.size();
    while (b < e && t[b].kind == Token::Kind::kSpace) ++b;
    while (e > b && t[e - 1].kind == Token::Kind::kSpace) --e;
    return std::vector<Token>(t.begin() + static_cast<std::ptrdiff_t>(b), t.begin() + static_cast<std::ptrdiff_t>(e));
  }

  static std::string Describe(const Token& t) { return "\"" + t.text + "\""; }

  // Takes the text from the template source rather than from the tokens, so the wording and inner
  // spacing stay as written.
  std::string Slice(std::size_t b, std::size_t e) const {
    std::string s(text_.substr(b, e - b));
    while (!s.empty() && IsSpace(s.back())) s.pop_back();
    return s;
  }

  std::shared_ptr<tree::Pipe> ParsePipe(const std::vector<Token>& toks, std::size_t pos, const std::string& context,
                                        bool range) {
    auto pipe = std::make_shared<tree::Pipe>();
    pipe->pos = toks.empty() ? pos : toks[0].pos;
    std::size_t i = 0;
    // Declarations: $x := or $x = (range: $i, $e :=).
    std::size_t j = i;
    std::vector<std::string> names;
    // Looks ahead with j and k while i stays at 0. If no := or = follows, as in "{{ $x }}",
    // nothing is recorded and the variable is parsed again as an ordinary operand.
    while (j < toks.size() && toks[j].kind == Token::Kind::kVar) {
      names.push_back(toks[j].text);
      std::size_t k = j + 1;
      while (k < toks.size() && toks[k].kind == Token::Kind::kSpace) ++k;
      if (k < toks.size() && (toks[k].kind == Token::Kind::kDeclare || toks[k].kind == Token::Kind::kAssign)) {
        pipe->assign = toks[k].kind == Token::Kind::kAssign;
        pipe->decl = names;
        i = k + 1;
        break;
      }
      // A comma is accepted once, after the first name of a range header, which limits the
      // declaration to two variables.
      if (range && names.size() == 1 && k < toks.size() && toks[k].kind == Token::Kind::kComma) {
        j = k + 1;
        while (j < toks.size() && toks[j].kind == Token::Kind::kSpace) ++j;
        continue;
      }
      break;
    }
    if (!pipe->decl.empty()) {
      if (pipe->assign) {
        for (const auto& n : pipe->decl) {
          // An assignment needs a variable that is already in scope, while := creates one.
          if (std::find(vars_.begin(), vars_.end(), n) == vars_.end()) Fail(pos, "undefined variable \"" + n + "\"");
        }
      }
    }
    std::size_t end = toks.size();
    ParseCommands(toks, i, end, *pipe, context, pos);
    if (!pipe->decl.empty() && !pipe->assign) {
      // Added after the commands are parsed, so the right side of "$x := $x" refers to an earlier
      // $x and fails if there is none. A name already in the list is added again, and cutting back
      // to the mark then removes just the inner one.
      for (const auto& n : pipe->decl) vars_.push_back(n);
    }
    std::size_t b = pipe->cmds.empty() ? pos : pipe->cmds.front().pos;
    std::size_t e = toks.empty() ? pos : toks.back().pos + toks.back().text.size();
    pipe->text = Slice(toks.empty() ? b : toks[0].pos, e);
    return pipe;
  }

  // Commands separated by "|", from i up to end (exclusive).
  void ParseCommands(const std::vector<Token>& toks, std::size_t i, std::size_t end, tree::Pipe& pipe,
                     const std::string& context, std::size_t pos) {
    tree::Command cmd;
    bool have = false;
    auto finish = [&](std::size_t at) {
      if (cmd.args.empty()) Fail(at, "missing value for " + context);
      cmd.pos = cmd.args.front().pos;
      cmd.text = JoinArgs(cmd);
      pipe.cmds.push_back(std::move(cmd));
      // The command was moved from, so a fresh one is needed before the next stage collects its
      // arguments.
      cmd = tree::Command{};
    };
    while (i < end) {
      const Token& t = toks[i];
      if (t.kind == Token::Kind::kSpace) {
        ++i;
        continue;
      }
      if (t.kind == Token::Kind::kPipe) {
        if (cmd.args.empty()) Fail(t.pos, "missing value for command");
        finish(t.pos);
        ++i;
        have = true;
        continue;
      }
      // Looks at the token right before this operand: "a""b" is refused, because no blank stands
      // between the two strings. An opening parenthesis may follow directly.
      if (!cmd.args.empty() && i > 0 && toks[i - 1].kind != Token::Kind::kSpace &&
          toks[i - 1].kind != Token::Kind::kPipe && t.kind != Token::Kind::kRParen) {
        // Operands must be separated by blanks.
        if (t.kind != Token::Kind::kLParen) Fail(t.pos, "unexpected " + Describe(t) + " in operand");
      }
      cmd.args.push_back(ParseOperand(toks, i, end));
    }
    // Closes the last stage. The other two conditions call finish with no arguments so that it
    // fails: have catches a trailing "|", as in "{{ 1 | }}", and the empty pipeline catches a bare
    // "{{if}}".
    if (!cmd.args.empty() || have || pipe.cmds.empty()) finish(pos);
    // Functions other than the first word of a command take no arguments.
    for (std::size_t c = 0; c < pipe.cmds.size(); ++c) {
      const auto& args = pipe.cmds[c].args;
      // A later stage receives the result of the one before, so it has to start with a function.
      // "{{ 1 | .X }}" fails here as stage 2, counted from 1.
      if (c > 0 && args.front().kind != tree::Operand::Kind::kFunction) {
        Fail(args.front().pos, "non executable command in pipeline stage " + std::to_string(c + 1));
      }
    }
  }

  static std::string JoinArgs(const tree::Command& cmd) {
    std::string s;
    for (std::size_t k = 0; k < cmd.args.size(); ++k) {
      if (k) s += ' ';
      s += cmd.args[k].text;
    }
    return s;
  }

  // Parses one operand with its field chain and advances i past it, which is how ParseCommands
  // finds the next token.
  tree::Operand ParseOperand(const std::vector<Token>& toks, std::size_t& i, std::size_t end) {
    const Token& t = toks[i];
    tree::Operand op;
    op.pos = t.pos;
    switch (t.kind) {
      case Token::Kind::kDot:
        op.kind = tree::Operand::Kind::kDot;
        op.text = ".";
        ++i;
        break;
      case Token::Kind::kField:
        op.kind = tree::Operand::Kind::kField;
        // Neither text nor i is set forward here, so the loop at the end reads this token as the
        // first link: ".Envs.HOME" yields the fields Envs and HOME.
        op.text = "";
        break;  // the chain below reads it
      case Token::Kind::kVar:
        if (std::find(vars_.begin(), vars_.end(), t.text) == vars_.end()) {
          Fail(t.pos, "undefined variable \"" + t.text + "\"");
        }
        op.kind = tree::Operand::Kind::kVariable;
        op.name = t.text;
        op.text = t.text;
        ++i;
        break;
      case Token::Kind::kString:
        op.kind = tree::Operand::Kind::kLiteral;
        op.literal = Value::String(t.value);
        op.text = t.text;
        ++i;
        break;
      case Token::Kind::kNumber: {
        op.kind = tree::Operand::Kind::kLiteral;
        op.literal = NumberLiteral(t);
        if (!op.literal.IsValid()) Fail(t.pos, "bad number syntax: " + t.text);
        op.text = t.text;
        ++i;
        break;
      }
      case Token::Kind::kIdent:
        op.text = t.text;
        ++i;
        if (t.text == "true" || t.text == "false") {
          op.kind = tree::Operand::Kind::kLiteral;
          op.literal = Value::Bool(t.text == "true");
        } else if (t.text == "nil") {
          op.kind = tree::Operand::Kind::kLiteral;
          op.literal = Value::Nil();
        } else {
          // Names are checked at parse time against the caller's functions and the builtins, so an
          // unknown one fails even in a branch that would not run.
          if (funcs_.find(t.text) == funcs_.end() && Builtins().find(t.text) == Builtins().end()) {
            Fail(t.pos, "function \"" + t.text + "\" not defined");
          }
          op.kind = tree::Operand::Kind::kFunction;
          op.name = t.text;
        }
        break;
      case Token::Kind::kLParen: {
        std::size_t depth = 0, k = i;
        for (; k < end; ++k) {
          // Tracks nesting to find the matching parenthesis: in "(a (b) c)" the depth goes 1, 2,
          // 1, 0, and the search ends at the last one.
          if (toks[k].kind == Token::Kind::kLParen) ++depth;
          if (toks[k].kind == Token::Kind::kRParen && --depth == 0) break;
        }
        if (k >= end) Fail(t.pos, "unclosed left paren");
        auto inner = std::make_shared<tree::Pipe>();
        inner->pos = t.pos;
        // Goes straight to ParseCommands instead of ParsePipe, so a declaration inside parentheses
        // is refused as an unexpected operand.
        ParseCommands(toks, i + 1, k, *inner, "command", t.pos);
        inner->text = Slice(toks[i + 1].pos, toks[k].pos);
        op.kind = tree::Operand::Kind::kPipe;
        op.pipe = inner;
        op.text = "(" + inner->text + ")";
        i = k + 1;
        break;
      }
      default:
        Fail(t.pos, "unexpected " + Describe(t) + " in operand");
    }
    // Field chain written right after the term.
    while (i < end && toks[i].kind == Token::Kind::kField) {
      // A bare literal or function name cannot carry fields. A call result can when it is in
      // parentheses, as in "(index .Rows 1).Name", because its kind is then kPipe.
      if (op.kind == tree::Operand::Kind::kLiteral || op.kind == tree::Operand::Kind::kFunction) {
        Fail(toks[i].pos, "unexpected . after term " + Describe(t));
      }
      op.fields.push_back(toks[i].text.substr(1));
      op.text += toks[i].text;
      ++i;
    }
    if (op.kind == tree::Operand::Kind::kField && op.fields.empty()) Fail(t.pos, "unexpected field");
    return op;
  }

  std::string_view text_;
  const FuncMap& funcs_;
  std::vector<Item> items_;
  std::size_t next_ = 0;
  // Names in scope, innermost last. Blocks remember the size on entry and cut the list back to it
  // on exit.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  std::size_t stop_pos_ = 0;
};

std::size_t LineOf(std::string_view text, std::size_t pos) {
  // Clamped so that an offset at or past the end counts the line breaks of the whole text.
  pos = std::min(pos, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

}  // namespace

std::string Location(std::string_view name, std::string_view text, std::size_t pos, bool with_col) {
  pos = std::min(pos, text.size());
  std::string s = std::string(name) + ":" + std::to_string(LineOf(text, pos));
  if (with_col) {
    std::size_t nl = text.substr(0, pos).rfind('\n');
    // The column is a byte count from 0. In "a\n{{ .Nope }}" the field is at offset 5 and the line
    // break at 1, so the result is 5 - 2 = 3.
    std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    s += ":" + std::to_string(col);
  }
  return s;
}

Result<tree::List> ParseText(std::string_view name, std::string_view text, const FuncMap& funcs) {
  try {
    Lexer lx(text);
    // The whole text is lexed before parsing starts, so a lexical error late in the text is
    // reported ahead of an unknown function near its beginning.
    Parser p(text, funcs, lx.Run());
    return p.Run();
  } catch (const ParseError& e) {
    return errors::Fail("template: " + Location(name, text, e.pos, false) + ": " + e.message);
  }
}

}  // namespace tadmin::common::zel::pkg::util::texttemplate::detail
