/*
 * Turns an INI client file into checked common settings plus proxy and visitor records.
 * ParseClientConfig renders the main file as a template, reads and validates its common section,
 * and only then follows the include patterns found there. Each matching file is rendered by itself
 * with the same variables and appended to the main text, and the joined text is parsed once for
 * proxies and visitors. The first error ends the load.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/parse.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tadmin::common::zel::pkg::config::legacy {

namespace {

namespace fs = std::filesystem;
namespace tt = util::texttemplate;
using util::errors::Fail;
using util::errors::Result;

// The files of the pattern's directory, in name order, whose full path
// matches the directory joined with the pattern's last element.
Result<std::vector<std::string>> MatchingFiles(const std::string& pattern) {
  fs::path p(pattern);
  std::error_code ec;
  // The directory part is opened literally, so wildcards select files only in the last element.
  // "*.ini" has no directory: "." becomes "/cwd/." and normalizes to "/cwd/", whose slash is cut
  // below.
  fs::path dir = fs::absolute(p.has_parent_path() ? p.parent_path() : fs::path("."), ec).lexically_normal();
  if (ec) return Fail("abs " + pattern + ": " + ec.message());
  std::string dir_text = dir.string();
  if (dir_text.size() > 1 && dir_text.back() == '/') dir_text.pop_back();
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail("open " + dir_text + ": " + ec.message());
  // Directory order is unspecified; sorting makes it repeatable which of two included files comes
  // later and so wins a repeated key.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  const std::string full_pattern = (fs::path(dir_text) / p.filename()).string();
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string file = (fs::path(dir_text) / e.path().filename()).string();
    if (fnmatch(full_pattern.c_str(), file.c_str(), FNM_PATHNAME) == 0) out.push_back(std::move(file));
  }
  return out;
}

Result<std::string> IncludeContents(const std::vector<std::string>& patterns, const Envs& envs) {
  std::string out;
  for (const auto& pattern : patterns) {
    auto files = MatchingFiles(pattern);
    if (!files) return std::unexpected(files.error());
    for (const auto& file : *files) {
      auto text = GetRenderedConfFromFile(file, envs);
      if (!text) return Fail("render extra config " + file + " error: " + text.error().What());
      out += *text;
      // Without this break, a file lacking a final newline would run its last line into the next
      // file's first header.
      out += '\n';
    }
  }
  return out;
}

}  // namespace

Result<std::string> RenderContent(std::string_view text, const Envs& envs) {
  tt::Value::Map vars;
  for (const auto& [k, v] : envs) vars.emplace(k, tt::Value::String(v));
  auto data = tt::Value::MakeRecord("legacy.Values", {{"Envs", tt::Value::MakeMap(std::move(vars), "map[string]string")}});
  return tt::Render("zel", text, data, tt::Escaping::kNone);
}

Result<std::string> GetRenderedConfFromFile(const std::string& path, const Envs& envs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return RenderContent(ss.str(), envs);
}

Result<LegacyClientConfig> ParseClientConfig(const std::string& path, const Envs& envs) {
  auto content = GetRenderedConfFromFile(path, envs);
  if (!content) return std::unexpected(content.error());
  // Common settings come from the main text alone, so a [common] section in an included file
  // cannot change them.
  auto common = UnmarshalClientConfFromIni(*content);
  if (!common) return std::unexpected(common.error());
  if (auto r = common->Validate(); !r) return Fail("parse config error: " + r.error().What());
  auto included = IncludeContents(common->IncludeConfigFiles, envs);
  if (!included) return Fail("getIncludeContents error: " + included.error().What());
  // User and Start are read here, before common is moved into the result below.
  auto confs = LoadAllProxyConfsFromIni(common->User, *content + "\n" + *included, common->Start);
  if (!confs) return std::unexpected(confs.error());
  return LegacyClientConfig{std::move(*common), std::move(confs->proxies), std::move(confs->visitors)};
}

}  // namespace tadmin::common::zel::pkg::config::legacy
