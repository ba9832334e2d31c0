/*
 * Checks that a client plugin's options fill in the one field their kind depends on. The dynamic
 * type of the options picks the field, and the first cast that succeeds decides the result.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace tadmin::common::zel::pkg::config::v1::validation {

namespace {

namespace errors = util::errors;

errors::Result<void> Require(const std::string& value, std::string_view key) {
  if (!value.empty()) return {};
  return errors::Fail(std::string(key) + " is required");
}

}  // namespace

errors::Result<void> ValidateClientPluginOptions(const ClientPluginOptions& c) {
  if (auto* p = dynamic_cast<const HTTP2HTTPSPluginOptions*>(&c)) return Require(p->LocalAddr, "localAddr");
  if (auto* p = dynamic_cast<const HTTPS2HTTPPluginOptions*>(&c)) return Require(p->LocalAddr, "localAddr");
  if (auto* p = dynamic_cast<const HTTPS2HTTPSPluginOptions*>(&c)) return Require(p->LocalAddr, "localAddr");
  if (auto* p = dynamic_cast<const TLS2RawPluginOptions*>(&c)) return Require(p->LocalAddr, "localAddr");
  if (auto* p = dynamic_cast<const StaticFilePluginOptions*>(&c)) return Require(p->LocalPath, "localPath");
  if (auto* p = dynamic_cast<const UnixDomainSocketPluginOptions*>(&c)) return Require(p->UnixPath, "unixPath");
  // Option types not listed above pass unchecked, so a new kind with a required field needs its
  // own line here.
  return {};
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
