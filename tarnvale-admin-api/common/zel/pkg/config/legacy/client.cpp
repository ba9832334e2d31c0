/*
 * Reads the client's [common] section from INI text and, as a separate step, checks the resulting
 * record. The parse does not call Validate, so a caller that wants the values checked must do so
 * itself.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/client.h"

#include <algorithm>
#include <cstdio>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace tadmin::common::zel::pkg::config::legacy {

namespace {

using util::errors::Fail;
using util::errors::Result;

void WarnIfSet(const std::string& value, const char* key) {
  if (value.empty()) return;
  std::printf("WARNING! %s is invalid when tls_enable is false\n", key);
  std::fflush(stdout);
}

}  // namespace

Result<void> ClientCommonConf::Validate() const {
  // Zero or less on either side skips the comparison. A timeout of 20 with an interval of 30
  // fails, while 30 with 30 passes.
  if (HeartbeatTimeout > 0 && HeartbeatInterval > 0 && HeartbeatTimeout < HeartbeatInterval) {
    return Fail("invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval");
  }
  if (!TLSEnable) {
    WarnIfSet(TLSCertFile, "tls_cert_file");
    WarnIfSet(TLSKeyFile, "tls_key_file");
    WarnIfSet(TLSTrustedCaFile, "tls_trusted_ca_file");
  }
  const auto& protocols = v1::validation::SupportedTransportProtocols;
  if (std::find(std::begin(protocols), std::end(protocols), Protocol) == std::end(protocols)) {
    return Fail("invalid protocol");
  }
  for (const auto& include : IncludeConfigFiles) {
    if (auto r = v1::validation::ValidateInclude(include); !r) return r;
  }
  return {};
}

Result<ClientCommonConf> UnmarshalClientConfFromIni(std::string_view text) {
  auto ini = IniFile::Load(text);
  if (!ini) return std::unexpected(ini.error());
  const IniFile::Section* section = ini->Find("common");
  if (!section) return Fail("invalid configuration file, not found [common] section");
  ClientCommonConf c;
  SectionReader reader(*ini, *section);
  ClientCommonConf::IniFields(c, reader);
  // Copied from the section's raw keys, so a %(name)s reference in them stays as written. With
  // this prefix, meta_region becomes the entry region.
  c.Metas = GetMapWithoutPrefix(section->keys, "meta_");
  c.OidcAdditionalEndpointParams = GetMapWithoutPrefix(section->keys, "oidc_additional_");
  return c;
}

}  // namespace tadmin::common::zel::pkg::config::legacy
