// libFuzzer target: the PROXY header a load balancer (or anyone) puts in
// front of a connection. Parsing never faults, and an address it accepts is
// one the handlers can use: "ip:port" or "[ipv6]:port".
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/proxy_protocol.h"

namespace {

void CheckSource(const std::string& source) {
  if (source.empty()) return;
  const std::size_t colon = source.rfind(':');
  if (colon == std::string::npos || colon + 1 == source.size()) std::abort();
  std::string host = source.substr(0, colon);
  if (host.find('\0') != std::string::npos) std::abort();  // inet_pton would stop there
  unsigned char buf[16];
  const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buf) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tv::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Version 1: the server hands over one line of at most 107 bytes.
  if (std::size_t crlf = in.find("\r\n"); crlf != std::string_view::npos && crlf + 2 <= kProxyV1MaxLength) {
    if (auto h = ParseProxyV1(in.substr(0, crlf + 2))) CheckSource(h->source);
  }
  // Version 2: the fixed part announces the length of the rest.
  if (in.size() >= kProxyV2FixedLength) {
    const std::size_t body = ProxyV2BodyLength(in.substr(0, kProxyV2FixedLength));
    if (kProxyV2FixedLength + body <= in.size()) {
      if (auto h = ParseProxyV2(in.substr(0, kProxyV2FixedLength + body))) CheckSource(h->source);
    }
  }
  // Either parser given any length at all.
  if (auto h = ParseProxyV1(in)) CheckSource(h->source);
  if (auto h = ParseProxyV2(in)) CheckSource(h->source);
  return 0;
}
