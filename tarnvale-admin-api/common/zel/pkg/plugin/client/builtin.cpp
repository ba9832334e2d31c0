/*
 * Files a constructor function for each built-in plugin under its kind name.
 */
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace v1 = config::v1;


// Nothing here runs by itself, so this call has to come before a built-in plugin is looked up by
// its kind. A new kind needs its own line here.
void RegisterBuiltins() {
  Register(std::string(v1::kPluginHTTP2HTTP), NewHTTP2HTTPPlugin);
  Register(std::string(v1::kPluginHTTP2HTTPS), NewHTTP2HTTPSPlugin);
  Register(std::string(v1::kPluginHTTPProxy), NewHTTPProxyPlugin);
  Register(std::string(v1::kPluginHTTPS2HTTP), NewHTTPS2HTTPPlugin);
  Register(std::string(v1::kPluginHTTPS2HTTPS), NewHTTPS2HTTPSPlugin);
  Register(std::string(v1::kPluginSocks5), NewSocks5Plugin);
  Register(std::string(v1::kPluginStaticFile), NewStaticFilePlugin);
  Register(std::string(v1::kPluginTLS2Raw), NewTLS2RawPlugin);
  Register(std::string(v1::kPluginUnixDomainSocket), NewUnixDomainSocketPlugin);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
