/*
 * Loads client configuration from a file or from text and returns common settings with lists of
 * proxies and visitors. LoadClientConfig first probes the raw file for the older INI layout; if
 * found, the legacy parser reads it and its records are converted, otherwise the text is rendered,
 * decoded and extended by its include files. Both roads, and the one for plain text, end in
 * FilterAndComplete, which must run once and last. Null records are dropped on the way in, so the
 * later steps dereference the list entries without a check.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/conversion.h"
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/ini_file.h"
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/parse.h"
#include "tarnvale-admin-api/common/zel/pkg/config/toml_decode.h"
#include "tarnvale-admin-api/common/zel/pkg/config/yaml_decode.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

namespace tadmin::common::zel::pkg::config {

namespace {

namespace fs = std::filesystem;
namespace jsonx = util::jsonx;
using util::errors::Fail;
using util::errors::Result;

// A function-local static is built on first use, and thread safely, so decoding works even if it
// is called while other globals are still being set up.
std::mutex& DecodeMutex() {
  static std::mutex m;
  return m;
}

// Looks at the first character that is not white space. Blank text gives false and so goes on to
// the YAML decoder.
bool StartsWithBrace(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{';
  }
  return false;
}

// Appends instead of replacing, which lets several files feed the same lists. The entries are
// shared pointers, so the records outlive cfg.
void TakeLists(v1::ClientConfig& cfg, ProxyList& proxies, VisitorList& visitors) {
  for (auto& p : cfg.Proxies) {
    if (p.Config) proxies.push_back(p.Config);
  }
  for (auto& v : cfg.Visitors) {
    if (v.Config) visitors.push_back(v.Config);
  }
}

// Keeps the records named in `start` (names as written), then completes.
void FilterAndComplete(LoadedClientConfig& out) {
  // An empty start list means no filter: every record stays. The filter has to come before
  // completion, as it compares names in the form the file gives them.
  if (!out.common.Start.empty()) {
    std::set<std::string, std::less<>> start(out.common.Start.begin(), out.common.Start.end());
    std::erase_if(out.proxies, [&](const auto& p) { return !start.contains(p->GetBaseConfig().Name); });
    std::erase_if(out.visitors, [&](const auto& v) { return !start.contains(v->GetBaseConfig().Name); });
  }
  // The common settings are completed first because the proxies and visitors below are completed
  // from them.
  out.common.Complete();
  for (auto& p : out.proxies) p->Complete(out.common.User);
  for (auto& v : out.visitors) v->Complete(out.common);
}

}  // namespace

Result<void> LoadConfigure(std::string_view text, v1::ClientConfig& out, bool strict) {
  // Held for the whole decode. The mutex is not recursive, so nothing called from here may call
  // LoadConfigure again.
  std::lock_guard lock(DecodeMutex());
  jsonx::DecodeOptions opts{.strict = strict};
  // There are three outcomes: an empty result means the text is not taken as TOML and the next
  // format is tried, an inner error ends the load at once, and a value is decoded. A TOML error is
  // thus not hidden behind a later YAML message.
  if (auto toml = TomlToJson(text)) {
    if (!*toml) return std::unexpected(toml->error());
    return jsonx::UnmarshalValue(**toml, out, opts);
  }
  if (StartsWithBrace(text)) return jsonx::Unmarshal(text, out, opts);
  auto tree = YamlToJsonForClientConfig(text, strict);
  if (!tree) return Fail("error converting YAML to JSON: " + tree.error().What());
  auto r = jsonx::UnmarshalValue(*tree, out, opts);
  if (!r) return Fail("error unmarshaling JSON: while decoding JSON: " + r.error().What());
  return {};
}

Result<void> LoadConfigureFromFile(const std::string& path, v1::ClientConfig& out, bool strict) {
  auto text = LoadFileContentWithTemplate(path, GetValues());
  if (!text) return std::unexpected(text.error());
  return LoadConfigure(*text, out, strict);
}

// Text that does not load as INI is simply not legacy; the parse error is dropped here, and the
// regular decoders report their own.
bool DetectLegacyINIFormat(std::string_view text) {
  auto ini = legacy::IniFile::Load(text);
  return ini && ini->Find("common") != nullptr;
}

// Reads the raw file, before any template step. A file that cannot be opened gives false, which
// sends LoadClientConfig down the regular road, where the open error is reported.
bool DetectLegacyINIFormatFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return DetectLegacyINIFormat(ss.str());
}

Result<void> LoadAdditionalClientConfigs(const std::vector<std::string>& paths, bool /*legacy_format*/, bool strict,
                                         ProxyList& proxies, VisitorList& visitors) {
  for (const auto& path : paths) {
    fs::path p(path);
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    fs::path abs_dir = fs::absolute(dir, ec).lexically_normal();
    if (ec) return Fail("abs " + dir.string() + ": " + ec.message());
    std::string abs_text = abs_dir.string();
    // Normalising "/srv/." leaves "/srv/"; the slash is cut so that messages and joined paths look
    // the same for each spelling. The size check keeps the root directory intact.
    if (abs_text.size() > 1 && abs_text.back() == '/') abs_text.pop_back();
    // Only a plain "does not exist" is reported here; if the check itself fails, opening the
    // directory below produces the message.
    if (!fs::exists(abs_dir, ec) && !ec) return Fail("stat " + abs_text + ": no such file or directory");
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(abs_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return Fail("open " + abs_text + ": " + ec.message());
    // Directory iteration has no defined order, so sorting by file name makes the order of the
    // loaded records repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::string pattern = (fs::path(abs_text) / p.filename()).string();
    for (const auto& e : entries) {
      std::error_code dec;
      if (e.is_directory(dec)) continue;
      std::string file = (fs::path(abs_text) / e.path().filename()).string();
      if (fnmatch(pattern.c_str(), file.c_str(), FNM_PATHNAME) != 0) continue;
      v1::ClientConfig cfg;
      if (auto r = LoadConfigureFromFile(file, cfg, strict); !r) {
        return Fail("load additional config from " + file + " error: " + r.error().What());
      }
      // Only proxies and visitors are kept from an included file; its common settings are decoded
      // and then discarded. If a later file fails, records already appended stay in the caller's
      // lists.
      TakeLists(cfg, proxies, visitors);
    }
  }
  return {};
}

Result<LoadedClientConfig> LoadClientConfig(const std::string& path, bool strict, bool* legacy_format) {
  bool legacy = DetectLegacyINIFormatFromFile(path);
  if (legacy_format) *legacy_format = legacy;
  LoadedClientConfig out;
  out.legacy_format = legacy;
  if (legacy) {
    auto parsed = legacy::ParseClientConfig(path, EnvSnapshot());
    if (!parsed) return std::unexpected(parsed.error());
    out.common = legacy::Convert_ClientCommonConf_To_v1(parsed->common);
    for (const auto& [key, p] : parsed->proxies) {
      if (auto c = legacy::Convert_ProxyConf_To_v1(p)) out.proxies.push_back(std::move(c));
    }
    for (const auto& [key, v] : parsed->visitors) {
      if (auto c = legacy::Convert_VisitorConf_To_v1(v)) out.visitors.push_back(std::move(c));
    }
  } else {
    v1::ClientConfig cfg;
    if (auto r = LoadConfigureFromFile(path, cfg, strict); !r) return std::unexpected(r.error());
    out.common = std::move(cfg.Common);
    TakeLists(cfg, out.proxies, out.visitors);
  }
  // The older layout has read its includes already.
  if (!legacy && !out.common.IncludeConfigFiles.empty()) {
    if (auto r = LoadAdditionalClientConfigs(out.common.IncludeConfigFiles, legacy, strict, out.proxies, out.visitors);
        !r) {
      return std::unexpected(r.error());
    }
  }
  // Runs after the includes, so the start list and completion also reach the records that came
  // from them.
  FilterAndComplete(out);
  return out;
}

// There is no probe for the INI layout here: the rendered text goes straight to the TOML, JSON and
// YAML decoders.
Result<LoadedClientConfig> LoadClientConfigFromText(std::string_view text) {
  auto rendered = RenderWithTemplate(text, GetValues());
  if (!rendered) return std::unexpected(rendered.error());
  v1::ClientConfig cfg;
  if (auto r = LoadConfigure(*rendered, cfg, false); !r) return std::unexpected(r.error());
  LoadedClientConfig out;
  out.common = std::move(cfg.Common);
  TakeLists(cfg, out.proxies, out.visitors);
  FilterAndComplete(out);
  return out;
}

}  // namespace tadmin::common::zel::pkg::config
