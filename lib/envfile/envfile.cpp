/*
 * Parses assignment lines into an ordered list and merges them into the process environment. Load
 * reads the file and hands the text to Parse, whose Parser walks it with one cursor, pos_, that
 * the helper methods advance in turn. Values are expanded while they are read, so a reference sees
 * the environment and the assignments stored so far. The first error ends parsing, and Load sets
 * variables only after the whole text has parsed.
 */
#include "lib/envfile/envfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace tv::envfile {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Serves for one Run: the cursor and the collected entries are not reset. Text and lookup are held
// by view and reference, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const Lookup& env) : text_(text), env_(env) {}

  std::expected<Entries, std::string> Run() {
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtEnd()) break;
      char c = text_[pos_];
      if (IsLineEnd(c)) {
        ++pos_;
        continue;
      }
      if (c == '#') {
        SkipToLineEnd();
        continue;
      }
      // On success the cursor rests on a line end or at the end of the text, from where the loop
      // goes on.
      if (auto r = Assignment(); !r) return std::unexpected(r.error());
    }
    // entries_ is a member, so without the move the whole list would be copied.
    return std::move(entries_);
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[pos_])) ++pos_;
  }
  void SkipToLineEnd() {
    while (!AtEnd() && text_[pos_] != '\n') ++pos_;
  }

  // Counts the newlines before pos_, so the reported line depends on where the caller left the
  // cursor. CRLF counts once.
  std::string Fail(std::string_view why) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    return "line " + std::to_string(line) + ": " + std::string(why);
  }

  std::expected<void, std::string> Assignment() {
    static constexpr std::string_view kExport = "export";
    // The word is a prefix only when a blank follows it: "export A=1" sets A, while "export=1"
    // sets a variable named export.
    if (text_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < text_.size() &&
        IsBlank(text_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      SkipBlanks();
    }
    std::size_t start = pos_;
    while (!AtEnd() && text_[pos_] != '=' && text_[pos_] != ':' && !IsBlank(text_[pos_]) &&
           !IsLineEnd(text_[pos_]))
      ++pos_;
    std::string key(text_.substr(start, pos_ - start));
    SkipBlanks();
    // A second word ends up here: in "A B=1" the name stops at the blank and "B" is not a
    // separator.
    if (AtEnd() || (text_[pos_] != '=' && text_[pos_] != ':'))
      return std::unexpected(Fail("expected \"=\" or \":\" after the name"));
    if (key.empty() || !IsNameStart(key[0]))
      return std::unexpected(Fail("invalid variable name"));
    // Dots are accepted in assigned names but not in references, so $a.b expands a and keeps ".b"
    // as text.
    for (char c : key)
      if (!IsNameChar(c) && c != '.') return std::unexpected(Fail("invalid variable name"));
    ++pos_;
    SkipBlanks();

    std::expected<std::string, std::string> value;
    // The first character after the blanks picks the style, so a quote further inside an unquoted
    // value is an ordinary character.
    if (!AtEnd() && text_[pos_] == '\'')
      value = SingleQuoted();
    else if (!AtEnd() && text_[pos_] == '"')
      value = DoubleQuoted();
    else
      value = Unquoted();
    if (!value) return std::unexpected(value.error());
    Store(std::move(key), std::move(*value));
    return {};
  }

  // After a closing quote only blanks and a comment may follow.
  std::expected<void, std::string> EndOfQuotedLine() {
    SkipBlanks();
    if (AtEnd() || IsLineEnd(text_[pos_])) return {};
    if (text_[pos_] == '#') {
      SkipToLineEnd();
      return {};
    }
    return std::unexpected(Fail("unexpected text after the closing quote"));
  }

  // Takes everything up to the next single quote literally, newlines included, with no escapes or
  // references.
  std::expected<std::string, std::string> SingleQuoted() {
    std::size_t open = pos_++;
    std::size_t close = text_.find('\'', pos_);
    if (close == std::string_view::npos) {
      // Moves back to the opening quote so that the error names the line where the value began,
      // not the last line of the file.
      pos_ = open;
      return std::unexpected(Fail("unterminated single quote"));
    }
    std::string out(text_.substr(pos_, close - pos_));
    pos_ = close + 1;
    if (auto r = EndOfQuotedLine(); !r) return std::unexpected(r.error());
    return out;
  }

  // Reads up to the closing quote, across lines if need be, and resolves escapes and references on
  // the way.
  std::expected<std::string, std::string> DoubleQuoted() {
    std::size_t open = pos_++;
    std::string out;
    while (true) {
      if (AtEnd()) {
        pos_ = open;
        return std::unexpected(Fail("unterminated double quote"));
      }
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // The pair is consumed as a whole, so an escaped quote does not end the value and an escaped
      // "$" starts no reference. Unknown escapes keep their backslash: "\d" stays "\d".
      if (c == '\\' && pos_ + 1 < text_.size()) {
        char e = text_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          case '$': out.push_back('$'); break;
          default:
            out.push_back('\\');
            out.push_back(e);
        }
        continue;
      }
      if (c == '$') {
        if (auto r = Reference(out); !r) return std::unexpected(r.error());
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    if (auto r = EndOfQuotedLine(); !r) return std::unexpected(r.error());
    return out;
  }

  // Reads to the end of the line, then trims trailing blanks, including those that came from an
  // expanded reference.
  std::expected<std::string, std::string> Unquoted() {
    std::string out;
    while (!AtEnd() && !IsLineEnd(text_[pos_])) {
      char c = text_[pos_];
      // A "#" starts a comment only after a blank: A=a#b gives "a#b", A=a #b gives "a", and A= #b
      // gives an empty value.
      if (c == '#' && pos_ > 0 && IsBlank(text_[pos_ - 1])) {
        SkipToLineEnd();
        break;
      }
      if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '$') {
        out.push_back('$');
        pos_ += 2;
        continue;
      }
      if (c == '$') {
        if (auto r = Reference(out); !r) return std::unexpected(r.error());
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    while (!out.empty() && IsBlank(out.back())) out.pop_back();
    return out;
  }

  // At a "$": appends the referenced value, or the "$" itself when no name follows.
  std::expected<void, std::string> Reference(std::string& out) {
    ++pos_;
    std::string name;
    if (!AtEnd() && text_[pos_] == '{') {
      // The search may run past the end of the line, but a newline is no name character, so such a
      // name is refused below.
      std::size_t close = text_.find('}', pos_);
      if (close == std::string_view::npos) return std::unexpected(Fail("unterminated \"${\""));
      name = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      bool valid = !name.empty() && IsNameStart(name[0]);
      for (char c : name) valid = valid && IsNameChar(c);
      if (!valid) return std::unexpected(Fail("invalid name in \"${...}\""));
      pos_ = close + 1;
    } else if (!AtEnd() && IsNameStart(text_[pos_])) {
      std::size_t start = pos_;
      while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
      name = std::string(text_.substr(start, pos_ - start));
    } else {
      // The cursor is already past the "$", so in "$5" the caller carries on with the "5".
      out.push_back('$');
      return {};
    }
    // The environment comes first because Load leaves existing variables alone: with HOST=a there
    // and HOST=b in the file, $HOST gives "a". An unset lookup is skipped, since calling an empty
    // std::function throws. The value is appended as it is, without expanding any "$" in it.
    if (auto v = env_ ? env_(name) : std::nullopt) {
      out += *v;
    } else if (auto it = index_.find(name); it != index_.end()) {
      out += entries_[it->second].second;
    }
    return {};
  }

  // Runs after the value is complete, so a name can refer to its own earlier value: A=1 followed
  // by A=${A}2 gives "12", if the environment has no A. A repeated key keeps its first position.
  void Store(std::string key, std::string value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    // Must come before the append: size() is then the new entry's index, and key has not been
    // moved from yet.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  std::string_view text_;
  const Lookup& env_;
  std::size_t pos_ = 0;
  Entries entries_;
  // Maps a name to its index in entries_. Entries are never removed or reordered, so the indexes
  // stay valid as the vector grows.
  std::unordered_map<std::string, std::size_t> index_;
};

std::optional<std::string> ProcessLookup(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
  // string.
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::expected<Entries, std::string> Parse(std::string_view text, const Lookup& env) {
  return Parser(text, env).Run();
}

std::expected<void, std::string> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file does not set badbit on the input, so it passes here and yields no entries.
  if (in.bad()) return std::unexpected(path + ": read failed");
  auto entries = Parse(buf.str(), ProcessLookup);
  if (!entries) return std::unexpected(path + ": " + entries.error());
  for (const auto& [key, value] : *entries) {
    // Works because Entries holds each key once. With duplicates in the list, the first would be
    // set and then block the later value that should win.
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 1);
  }
  return {};
}

}  // namespace tv::envfile
