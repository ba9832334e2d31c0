/*
 * Parses INI text into named sections and turns their string values into typed settings. Load
 * works line by line and fails with a line number on broken syntax. Lookups then go through Raw,
 * which climbs from a section to its dotted parents, and Value, which also expands %(name)s
 * references. SectionReader builds on this: a value that is missing, or does not parse as the
 * wanted type, leaves the caller's default untouched and reports nothing.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/ini_file.h"

#include <charconv>
#include <limits>

#include "lib/text/trim.h"

namespace tadmin::common::zel::pkg::config::legacy {

namespace {

using util::errors::Fail;
using util::errors::Result;

// Blanks within a line: white space but the line end.
constexpr std::string_view kBlank = " \t\r\v\f";

std::string_view Trim(std::string_view s) { return tv::text::Trim(s, kBlank); }

// A final line end adds no empty entry: "a\n" gives one line and "a\n\nb" gives three. The views
// point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string LineError(std::size_t index, std::string_view what) {
  return "line " + std::to_string(index + 1) + ": " + std::string(what);
}

// A value opened by """ or a backquote runs to the closing mark, maybe on
// a later line; i moves to the line where it closes.
Result<std::string> ReadQuotedValue(const std::vector<std::string_view>& lines, std::size_t& i, std::string_view rest,
                                    std::string_view mark, std::string_view key) {
  // Kept for the error, so that it names the line where the value opened and not the end of the
  // file.
  const std::size_t first = i;
  std::string text(rest);
  while (true) {
    // Whatever follows the closing mark on its line is dropped.
    if (auto close = text.find(mark); close != std::string::npos) return text.substr(0, close);
    if (++i >= lines.size()) {
      return Fail(LineError(first, "the value of " + std::string(key) + " has no closing " + std::string(mark)));
    }
    std::string_view next = lines[i];
    // Later lines keep their blanks; only the carriage return of a CRLF line end is removed.
    if (!next.empty() && next.back() == '\r') next.remove_suffix(1);
    text += '\n';
    text += next;
  }
}

// A trailing backslash joins the next line.
std::string ReadPlainValue(const std::vector<std::string_view>& lines, std::size_t& i, std::string_view first) {
  std::string value(first);
  // The bound on i leaves a backslash on the very last line as part of the value. Each joined line
  // is trimmed first, so a backslash at its end is seen and the joining goes on. The text "a, \"
  // followed by "  b" gives "a, b".
  while (!value.empty() && value.back() == '\\' && i + 1 < lines.size()) {
    value.pop_back();
    value += Trim(lines[++i]);
  }
  value = std::string(Trim(value));
  // The length test keeps a lone quote from counting as both the opening and the closing one. Just
  // one matching pair is removed.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Result<IniFile> IniFile::Load(std::string_view text) {
  IniFile f;
  // Keys ahead of the first header land in the default section, which therefore exists in every
  // loaded file. The pointer is taken anew from each Add, so none is held while sections_ grows.
  Section* cur = &f.Add(std::string(kDefaultSection));
  const auto lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    // Comment marks count only at the start of a line; further along they are part of the value.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The last bracket closes the name, so "[a]b]" names the section "a]b", and text after that
      // bracket is ignored.
      auto close = line.rfind(']');
      if (close == std::string_view::npos || close == 0) return Fail(LineError(i, "unclosed section: " + std::string(line)));
      std::string name(Trim(line.substr(1, close - 1)));
      if (name.empty()) return Fail(LineError(i, "empty section name"));
      cur = &f.Add(name);
      continue;
    }
    // The first of the two marks splits the line, so a value may contain either: "addr = host:80"
    // has the key addr and the value host:80.
    auto delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      // A line without a delimiter is a switch: the whole line is the key, and its value reads as
      // true.
      cur->keys[std::string(line)] = "true";
      continue;
    }
    std::string key(Trim(line.substr(0, delim)));
    if (key.empty()) return Fail(LineError(i, "a key without a name"));
    std::string_view rest = tv::text::TrimLeft(line.substr(delim + 1), kBlank);
    std::string value;
    if (rest.starts_with("\"\"\"") || rest.starts_with("`")) {
      std::string_view mark = rest.starts_with("`") ? "`" : "\"\"\"";
      // From the untrimmed line, so that the quoted text keeps its blanks.
      auto tail = lines[i].substr(static_cast<std::size_t>(rest.data() - lines[i].data()) + mark.size());
      // rest and lines[i] view the same buffer, so the pointer difference above is the offset of
      // the opening mark, and adding the mark's size steps past it.
      if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
      auto v = ReadQuotedValue(lines, i, tail, mark, key);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    } else {
      value = ReadPlainValue(lines, i, rest);
    }
    // A repeated key overwrites the earlier value, also when its section was opened a second time,
    // since Add then returns the existing one.
    cur->keys[key] = std::move(value);
  }
  return f;
}

// The pointer leads into sections_, so it must not be used after the IniFile is gone.
const IniFile::Section* IniFile::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

IniFile::Section& IniFile::Add(const std::string& name) {
  if (auto it = index_.find(name); it != index_.end()) return sections_[it->second];
  // Must come before push_back, while size() is still the position the new section will take.
  index_.emplace(name, sections_.size());
  sections_.push_back(Section{name, {}});
  return sections_.back();
}

// For a section a.b.c the key is sought there, then in a.b, then in a. A parent that does not
// exist is passed over and the climb goes on. The default section is not a fallback here.
std::optional<std::string> IniFile::Raw(const Section& s, std::string_view key) const {
  const Section* cur = &s;
  std::string_view name = s.name;
  while (true) {
    if (cur) {
      if (auto it = cur->keys.find(std::string(key)); it != cur->keys.end()) return it->second;
    }
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    name = name.substr(0, dot);
    cur = Find(name);
  }
}

// With base = /v, the value "%(base)s/x" becomes "/v/x". The cap on replacements ends a cycle such
// as two keys naming each other; the steps that replace nothing move pos forward, so they end as
// well.
std::optional<std::string> IniFile::Value(const Section& s, std::string_view key) const {
  auto raw = Raw(s, key);
  if (!raw) return std::nullopt;
  const Section* defaults = Find(kDefaultSection);
  std::string out = std::move(*raw);
  std::size_t pos = 0;
  for (int done = 0; done < kMaxInterpolations;) {
    auto open = out.find("%(", pos);
    if (open == std::string::npos) break;
    auto close = out.find(')', open + 2);
    if (close == std::string::npos) break;
    // Not a reference, as in "%(x)d" or "%()s": the text stays, and the search resumes just after
    // the opening.
    if (close + 1 >= out.size() || out[close + 1] != 's' || close == open + 2) {
      pos = open + 2;
      continue;
    }
    std::string name = out.substr(open + 2, close - open - 2);
    std::optional<std::string> found;
    // A value that names its own key would only find itself again, so that lookup goes straight to
    // the default section.
    if (name != key) found = Raw(s, name);
    if (!found && defaults) found = Raw(*defaults, name);
    if (!found) {
      // An unknown name is no error; the reference stays in the text as written.
      pos = close + 2;
      continue;
    }
    out.replace(open, close + 2 - open, *found);
    pos = open;  // the inserted text may hold references of its own
    ++done;
  }
  return out;
}

std::optional<std::int64_t> ParseIniInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A base prefix needs a digit after it, so "0x" alone is rejected. A plain leading zero changes
  // nothing: "010" is ten, and "-0x10" is -16.
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The whole text must be consumed, so "20s" is rejected and not read as 20.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one. Subtracting in unsigned
  // arithmetic below keeps the lowest value from overflowing on negation.
  if (mag > kMax + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return static_cast<std::int64_t>(0 - mag);
  return static_cast<std::int64_t>(mag);
}

// Matching is exact and covers just these spellings: "yes" is true, while "yEs" gives no value.
std::optional<bool> ParseIniBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True", "YES",
                                               "yes", "Yes", "y", "ON", "on", "On"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False", "NO",
                                                "no", "No", "n", "OFF", "off", "Off"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Empty entries are kept, so "a,,b" gives three, and empty text gives one empty entry, not an
// empty list.
std::vector<std::string> SplitIniList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    out.emplace_back(Trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

StringMap GetMapWithoutPrefix(const StringMap& keys, std::string_view prefix) {
  StringMap out;
  // The map is sorted, so keys sharing a prefix sit side by side, and the walk can stop at the
  // first key without it.
  for (auto it = keys.lower_bound(std::string(prefix)); it != keys.end() && it->first.starts_with(prefix); ++it) {
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

// A key set to nothing counts as absent, so "protocol =" keeps the default.
void SectionReader::operator()(std::string_view key, std::string& out) const {
  if (auto v = Value(key); v && !v->empty()) out = std::move(*v);
}

void SectionReader::operator()(std::string_view key, int& out) const {
  auto v = Value(key);
  if (!v) return;
  auto n = ParseIniInt(*v);
  // A number too large for int is ignored instead of being cut down to a wrong value.
  if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) out = static_cast<int>(*n);
}

void SectionReader::operator()(std::string_view key, std::int64_t& out) const {
  auto v = Value(key);
  if (!v) return;
  if (auto n = ParseIniInt(*v)) out = *n;
}

void SectionReader::operator()(std::string_view key, bool& out) const {
  auto v = Value(key);
  if (!v) return;
  if (auto b = ParseIniBool(*v)) out = *b;
}

// The empty test comes first because splitting empty text would replace the default with a single
// empty entry.
void SectionReader::operator()(std::string_view key, std::vector<std::string>& out) const {
  if (auto v = Value(key); v && !v->empty()) out = SplitIniList(*v);
}

}  // namespace tadmin::common::zel::pkg::config::legacy
