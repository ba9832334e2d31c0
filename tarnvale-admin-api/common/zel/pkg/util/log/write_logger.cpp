/*
 * Hands a library's error text to the shared logger and reports the untrimmed length, so the
 * library sees no short write.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/log/write_logger.h"

namespace tadmin::common::zel::pkg::util::log {

std::size_t WriteLogger::Write(std::string_view bytes, std::source_location where) const {
  std::string_view message = bytes;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  Log(level_, where, message);
  return bytes.size();
}

}  // namespace tadmin::common::zel::pkg::util::log
