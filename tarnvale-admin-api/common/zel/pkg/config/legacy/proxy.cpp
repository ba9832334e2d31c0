/*
 * Builds proxy and visitor records from the sections of an INI text. LoadAllProxyConfsFromIni
 * first replaces each range section by numbered ones, which land at the end of the same IniFile,
 * then walks the sections and lets role choose between the two record builders. Both builders read
 * the type first, because the field lists branch on it, and fill defaults afterwards. One bad
 * section among those selected fails the whole load.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/proxy.h"

#include <algorithm>
#include <set>

#include "lib/text/trim.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/range_numbers.h"

namespace tadmin::common::zel::pkg::config::legacy {

namespace {

using util::errors::Fail;
using util::errors::Result;

constexpr std::string_view kRangePrefix = "range:";
constexpr std::string_view kProxyKinds[] = {"tcp", "udp", "tcpmux", "http", "https", "stcp", "xtcp", "sudp"};
constexpr std::string_view kVisitorKinds[] = {"stcp", "xtcp", "sudp"};

template <std::size_t N>
bool Known(const std::string_view (&kinds)[N], std::string_view kind) {
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

Result<std::vector<std::int64_t>> Ports(const std::string& text) {
  auto r = util::util::ParseRangeNumbers(text);
  if (r.error) return std::unexpected(*r.error);
  return std::move(r.numbers);
}

// One section <name>_<i> per port pair, holding every key of the range
// section with its own local_port and remote_port.
Result<void> ExpandRangeSection(IniFile& file, const std::string& name) {
  // A copy, so the keys handed out do not depend on the sections added below. The name was taken
  // from the file's own section list, so Find has a section to return.
  const IniFile::Section range = *file.Find(name);
  auto local = file.Value(range, "local_port");
  auto remote = file.Value(range, "remote_port");
  if (!local || !remote || local->empty() || remote->empty()) return Fail("local_port or remote_port is empty");
  auto locals = Ports(*local);
  if (!locals) return std::unexpected(locals.error());
  auto remotes = Ports(*remote);
  if (!remotes) return std::unexpected(remotes.error());
  // Ports are paired by position: locals 6000, 6001 and remotes 7000, 7001 make web_0 with 6000 to
  // 7000 and web_1 with 6001 to 7001.
  if (locals->size() != remotes->size()) return Fail("local ports number should be same with remote ports number");
  if (locals->empty()) return Fail("local_port and remote_port is necessary");
  const std::string base(tv::text::TrimBlanks(std::string_view(name).substr(kRangePrefix.size())));
  for (std::size_t i = 0; i < locals->size(); ++i) {
    // If the file already has a section of this name, Add returns it: the range keys overwrite its
    // own, and its other keys stay.
    IniFile::Section& s = file.Add(base + "_" + std::to_string(i));
    // Values are copied as written, so a %(local_port)s in one of them later resolves to the new
    // section's single port, not to the whole range.
    for (const auto& [k, v] : range.keys) s.keys[k] = v;
    s.keys["local_port"] = std::to_string((*locals)[i]);
    s.keys["remote_port"] = std::to_string((*remotes)[i]);
  }
  return {};
}

}  // namespace

Result<ProxyConf> NewProxyConfFromIni(const IniFile& file, const IniFile::Section& section) {
  SectionReader reader(file, section);
  ProxyConf c;
  reader("type", c.ProxyType);
  if (c.ProxyType.empty()) c.ProxyType = "tcp";
  if (!Known(kProxyKinds, c.ProxyType)) return Fail("invalid type [" + c.ProxyType + "]");
  ProxyConf::IniFields(c, reader);
  c.ProxyName = section.name;
  // Prefix groups take only keys written in this section, with references left as they are; fields
  // read through the reader also see parent sections and replaced references.
  c.Metas = GetMapWithoutPrefix(section.keys, "meta_");
  // Unlike a number field, which keeps its default on a bad value, a limit that does not parse
  // fails the proxy. Raw tells a missing key, which leaves the default limit, from an empty one.
  if (file.Raw(section, "bandwidth_limit")) {
    auto q = types::NewBandwidthQuantity(reader.Value("bandwidth_limit").value_or(""));
    if (!q) return std::unexpected(q.error());
    c.BandwidthLimit = *q;
  }
  // The prefix is put back, so plugin_local_addr is stored under that full name.
  for (const auto& [k, v] : GetMapWithoutPrefix(section.keys, "plugin_")) c.LocalSvr.PluginParams["plugin_" + k] = v;
  if (c.ProxyType == "http") c.Headers = GetMapWithoutPrefix(section.keys, "header_");
  return c;
}

Result<VisitorConf> NewVisitorConfFromIni(const IniFile& file, const IniFile::Section& section) {
  SectionReader reader(file, section);
  VisitorConf c;
  reader("type", c.ProxyType);
  if (c.ProxyType.empty()) return Fail("type shouldn't be empty");
  if (!Known(kVisitorKinds, c.ProxyType)) return Fail("type [" + c.ProxyType + "] error");
  VisitorConf::IniFields(c, reader);
  c.ProxyName = section.name;
  if (c.BindAddr.empty()) c.BindAddr = "127.0.0.1";
  if (c.ProxyType == "xtcp") {
    // Unset and unreadable numbers are both still 0 here, so they get the defaults, as do negative
    // ones.
    if (c.Protocol.empty()) c.Protocol = "quic";
    if (c.MaxRetriesAnHour <= 0) c.MaxRetriesAnHour = 8;
    if (c.MinRetryInterval <= 0) c.MinRetryInterval = 90;
    if (c.FallbackTimeoutMs <= 0) c.FallbackTimeoutMs = 1000;
  }
  return c;
}

Result<ProxyAndVisitorConfs> LoadAllProxyConfsFromIni(const std::string& prefix, std::string_view text,
                                                      const std::vector<std::string>& start) {
  auto ini = IniFile::Load(text);
  if (!ini) return std::unexpected(ini.error());
  const std::string key_prefix = prefix.empty() ? std::string() : prefix + ".";
  const std::set<std::string, std::less<>> start_set(start.begin(), start.end());

  // Names are gathered first because expansion adds sections, and growing the deque would
  // invalidate the iterators of a running loop.
  std::vector<std::string> ranges;
  for (const auto& s : ini->Sections()) {
    if (s.name.starts_with(kRangePrefix)) ranges.push_back(s.name);
  }
  for (const auto& name : ranges) {
    if (auto r = ExpandRangeSection(*ini, name); !r) {
      return Fail("failed to render template for proxy " + name + ": " + r.error().What());
    }
  }

  ProxyAndVisitorConfs out;
  for (const auto& s : ini->Sections()) {
    if (s.name == kDefaultSection || s.name == "common" || s.name.starts_with(kRangePrefix)) continue;
    // The start list holds plain names without the user prefix, and for ranges the expanded ones,
    // such as web_0. Sections it leaves out are not parsed, so their mistakes do not fail the
    // load; range expansion above runs regardless.
    if (!start_set.empty() && !start_set.contains(s.name)) continue;
    const std::string role = ini->Value(s, "role").value_or("");
    if (role.empty() || role == "server") {
      auto p = NewProxyConfFromIni(*ini, s);
      if (!p) return Fail("failed to parse proxy " + s.name + ", err: " + p.error().What());
      out.proxies.insert_or_assign(key_prefix + s.name, std::move(*p));
    } else if (role == "visitor") {
      auto v = NewVisitorConfFromIni(*ini, s);
      if (!v) return Fail("failed to parse visitor " + s.name + ", err: " + v.error().What());
      out.visitors.insert_or_assign(key_prefix + s.name, std::move(*v));
    } else {
      return Fail("proxy " + s.name + " role should be 'server' or 'visitor'");
    }
  }
  return out;
}

}  // namespace tadmin::common::zel::pkg::config::legacy
