// libFuzzer target: the packets the access audit reads, as a tunnel's client
// may send them. The readers stay inside the bytes they get, what they
// report is valid UTF-8 (a TLS server name only letters, digits, "-" and "."),
// and a segment they name is one a tunnel hands over (MayBeNamed).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"

namespace {

using namespace tvpn::internal::core;

void CheckInfo(const AccessInfo& a) {
  if (ToValidUtf8(a.info) != a.info) std::abort();
  if (a.kind == AccessTls)
    for (unsigned char c : a.info)
      if (!(std::isalnum(c) || c == '-' || c == '.')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the packet's size, so that any read past it shows.
  const std::vector<std::uint8_t> packet(data, data + size);
  const std::span<const std::uint8_t> bytes(packet);
  const AccessInfo segment = onTCP(bytes);
  CheckInfo(segment);
  if (segment.kind != AccessTcp && !MayBeNamed(bytes)) std::abort();
  CheckInfo(sniNewParser(bytes));
  CheckInfo(httpParser(bytes));
  (void)ToValidUtf8(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  return 0;
}
