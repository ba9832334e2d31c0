/*
 * Renders configuration text as a template, with the process environment as its data and two
 * functions for number ranges. LoadFileContentWithTemplate reads a file and hands it to
 * RenderWithTemplate, which wraps the given values and builds the function table for each call.
 * The environment is captured once per process and shared from then on, so every load that uses
 * GetValues sees the same variables.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/util/range_numbers.h"

// POSIX leaves this declaration to the program. It must stay at global scope, since inside the
// namespace it would name a different variable.
extern char** environ;

namespace tadmin::common::zel::pkg::config {

namespace {

namespace tt = util::texttemplate;
using util::errors::Result;

// Splits at the first "=", so A=b=c gives the name A and the value b=c. Entries without "=" are
// skipped, and for a repeated name the first one wins.
std::map<std::string, std::string> CaptureEnvironment() {
  std::map<std::string, std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    envs.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return envs;
}

// Taken while the program starts, before any configuration is read.
const std::map<std::string, std::string>& kSnapshotAtStart = EnvSnapshot();

Result<std::vector<std::int64_t>> Range(const std::string& text) {
  auto r = util::util::ParseRangeNumbers(text);
  if (r.error) return std::unexpected(*r.error);
  return r.numbers;
}

}  // namespace

// The static is filled by the first call; variables set later in the process are not seen. The
// reference stays valid until static objects are destroyed at exit.
const std::map<std::string, std::string>& EnvSnapshot() {
  static const std::map<std::string, std::string> snapshot = CaptureEnvironment();
  return snapshot;
}

Values GetValues() {
  (void)kSnapshotAtStart;
  return Values{EnvSnapshot()};
}

// The field name Envs is what lets a template write {{ .Envs.HOME }}.
tt::Value ToTemplateValue(const Values& v) {
  tt::Value::Map envs;
  for (const auto& [k, e] : v.Envs) envs.emplace(k, tt::Value::String(e));
  return tt::Value::MakeRecord("config.Values", {{"Envs", tt::Value::MakeMap(std::move(envs), "map[string]string")}});
}

tt::FuncMap TemplateFuncs() {
  using Kind = tt::Value::Kind;
  tt::FuncMap fns;
  fns["parseNumberRange"] = tt::Function{{Kind::kString}, false, [](const std::vector<tt::Value>& a) -> Result<tt::Value> {
    auto nums = Range(a[0].AsString());
    if (!nums) return std::unexpected(nums.error());
    tt::Value::List out;
    for (auto n : *nums) out.push_back(tt::Value::Int(n));
    return tt::Value::MakeList(std::move(out), "[]int64");
  }};
  fns["parseNumberRangePair"] = tt::Function{
      {Kind::kString, Kind::kString}, false, [](const std::vector<tt::Value>& a) -> Result<tt::Value> {
        auto first = Range(a[0].AsString());
        if (!first) return std::unexpected(first.error());
        auto second = Range(a[1].AsString());
        if (!second) return std::unexpected(second.error());
        // Lists of unequal length fail the call instead of losing the surplus, which also keeps
        // the index into second within bounds in the loop below.
        if (first->size() != second->size()) {
          return util::errors::Fail("first and second range numbers are not in pairs");
        }
        tt::Value::List out;
        for (std::size_t i = 0; i < first->size(); ++i) {
          out.push_back(tt::Value::MakeRecord(
              "config.NumberPair", {{"First", tt::Value::Int((*first)[i])}, {"Second", tt::Value::Int((*second)[i])}}));
        }
        return tt::Value::MakeList(std::move(out), "[]config.NumberPair");
      }};
  return fns;
}

// Rendering uses HTML escaping, so a value containing characters such as < or & may not reach the
// decoder exactly as it stands in the environment.
Result<std::string> RenderWithTemplate(std::string_view text, const Values& values) {
  return tt::Render("zel", text, ToTemplateValue(values), tt::Escaping::kHtml, TemplateFuncs());
}

Result<std::string> LoadFileContentWithTemplate(const std::string& path, const Values& values) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::errors::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not the bad bit on in, so it passes the check below and
  // renders as empty text.
  ss << in.rdbuf();
  if (in.bad()) return util::errors::Fail("read " + path + ": " + std::strerror(errno));
  return RenderWithTemplate(ss.str(), values);
}

}  // namespace tadmin::common::zel::pkg::config
