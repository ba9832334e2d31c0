/*
 * Fills in defaults for visitor records and converts the typed visitor entry to and from JSON.
 * Decoding reads the type key first, creates an empty record of that kind from a shared table,
 * then reads the whole object into it. Completion is a separate step that needs the common
 * configuration, because its user name becomes part of the visitor names.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/visitor.h"

#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/typed_union.h"

namespace tadmin::common::zel::pkg::config::v1 {

namespace {

std::string NamePrefix(const ClientCommonConfig& common) {
  return common.User.empty() ? std::string() : common.User + ".";
}

const detail::KindTable<VisitorConfigurer>& Table() {
  static const detail::KindTable<VisitorConfigurer> table = detail::TableOf<VisitorConfigurer>(VisitorKinds{});
  return table;
}

}  // namespace

// With user "alice", name "ssh" and server name "db" become "alice.ssh" and "alice.db"; with
// server user "bob" the latter becomes "bob.db".
void VisitorBaseConfig::Complete(const ClientCommonConfig& common) {
  if (BindAddr.empty()) BindAddr = "127.0.0.1";
  const std::string prefix = NamePrefix(common);
  Name = prefix + Name;
  // Without a server user the visited proxy belongs to our own user.
  ServerName = ServerUser.empty() ? prefix + ServerName : ServerUser + "." + ServerName;
}

void XTCPVisitorConfig::Complete(const ClientCommonConfig& common) {
  VisitorBaseConfig::Complete(common);
  if (Protocol.empty()) Protocol = "quic";
  // Zero counts as unset for these numbers, so a written 0 also turns into the default.
  if (MaxRetriesAnHour == 0) MaxRetriesAnHour = 8;
  if (MinRetryInterval == 0) MinRetryInterval = 90;
  if (FallbackTimeoutMs == 0) FallbackTimeoutMs = 1000;
  // The target is another visitor whose own name gets the same prefix, so both must change alike
  // to match. An empty value stays empty and does not become a bare prefix.
  if (!FallbackTo.empty()) FallbackTo = NamePrefix(common) + FallbackTo;
}

std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type) {
  return detail::NewByType(Table(), type);
}

}  // namespace tadmin::common::zel::pkg::config::v1

namespace tadmin::common::zel::pkg::util::jsonx {

using config::v1::TypedVisitorConfig;

void Codec<TypedVisitorConfig>::Encode(Writer& w, const TypedVisitorConfig& v) {
  if (!v.Config) return w.Null();
  v.Config->EncodeJson(w);
}

void Codec<TypedVisitorConfig>::Decode(const Value& j, TypedVisitorConfig& v, DecodeContext& cx) {
  if (j.kind == Value::Kind::kNull) return cx.SaveError("type is required");
  std::string type;
  if (!config::v1::detail::ReadTypeKey(j, TypeName(), type, cx)) return;
  v.Type = type;
  auto record = config::v1::NewVisitorConfigurerByType(type);
  if (!record) return cx.SaveError("unknown visitor type: " + type);
  if (!config::v1::detail::ReadRecord(j, *record, "VisitorConfig", cx)) return;
  // The record is attached only after it was read in full; a failed read leaves the previous
  // Config in place.
  v.Config = std::move(record);
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
