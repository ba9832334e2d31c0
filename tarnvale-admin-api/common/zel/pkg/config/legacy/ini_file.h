#pragma once
// The INI dialect of the older configuration layout. Keys before the first
// header belong to "DEFAULT"; a section that lacks a key asks its parent
// ("a.b" asks "a"); %(name)s refers to another key of the section or of
// DEFAULT. A repeated section is one section, later keys winning.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::config::legacy {

using StringMap = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultSection = "DEFAULT";
// Replacements of %(name)s made in one value at most, so that references
// in a loop end.
inline constexpr int kMaxInterpolations = 99;

class IniFile {
 public:
  struct Section {
    std::string name;
    StringMap keys;  // as written: quotes removed, references kept
  };

  // Fails, naming the line, on an unclosed header or quoted value and on a
  // key line without a name.
  static util::errors::Result<IniFile> Load(std::string_view text);

  // In file order, DEFAULT first.
  const std::deque<Section>& Sections() const { return sections_; }
  const Section* Find(std::string_view name) const;
  // The section of that name, added at the end when there is none.
  Section& Add(const std::string& name);

  // The key of the section or of its nearest parent that has it.
  std::optional<std::string> Raw(const Section& s, std::string_view key) const;
  // Raw with the %(name)s references replaced.
  std::optional<std::string> Value(const Section& s, std::string_view key) const;

 private:
  std::deque<Section> sections_;  // references stay valid while sections are added
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Decimal (leading zeros too), or 0x, 0o and 0b numbers, signed.
std::optional<std::int64_t> ParseIniInt(std::string_view s);
std::optional<bool> ParseIniBool(std::string_view s);
// Items split at "," with the blanks around each removed.
std::vector<std::string> SplitIniList(std::string_view s);

// The entries whose key begins with prefix, keyed by the rest of the key.
StringMap GetMapWithoutPrefix(const StringMap& keys, std::string_view prefix);

// Reads a section into a record's fields by their kinds. A value that does
// not convert, or an empty one, leaves the field as it was.
class SectionReader {
 public:
  SectionReader(const IniFile& file, const IniFile::Section& section) : file_(file), section_(section) {}

  void operator()(std::string_view key, std::string& out) const;
  void operator()(std::string_view key, int& out) const;
  void operator()(std::string_view key, std::int64_t& out) const;
  void operator()(std::string_view key, bool& out) const;
  void operator()(std::string_view key, std::vector<std::string>& out) const;

  std::optional<std::string> Value(std::string_view key) const { return file_.Value(section_, key); }
  const IniFile::Section& section() const { return section_; }

 private:
  const IniFile& file_;
  const IniFile::Section& section_;
};

}  // namespace tadmin::common::zel::pkg::config::legacy
