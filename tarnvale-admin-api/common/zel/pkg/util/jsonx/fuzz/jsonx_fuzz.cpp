// libFuzzer target: JSON text as the relay peer or a configuration file gives
// it. Parsing never faults, however deep or malformed; a document it accepts
// writes out as text that parses to the same document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jsonx = tadmin::common::zel::pkg::util::jsonx;
  auto v = jsonx::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  const std::string once = jsonx::Marshal(*v);
  auto back = jsonx::Parse(once);
  if (!back || jsonx::Marshal(*back) != once) std::abort();
  return 0;
}
