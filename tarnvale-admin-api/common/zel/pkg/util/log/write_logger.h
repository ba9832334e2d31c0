#pragma once
// A plain byte writer that logs what it is given, for libraries that want
// a writer for their own error log.
#include <cstddef>
#include <source_location>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"

namespace tadmin::common::zel::pkg::util::log {

class WriteLogger {
 public:
  explicit WriteLogger(Level level) : level_(level) {}

  // Logs the bytes, trailing newlines removed, as one message (no
  // formatting). The caller position is the code that calls Write.
  // Always takes every byte.
  std::size_t Write(std::string_view bytes,
                    std::source_location where = std::source_location::current()) const;

  Level level() const { return level_; }

 private:
  Level level_;
};

inline WriteLogger NewWriteLogger(Level level) { return WriteLogger(level); }

}  // namespace tadmin::common::zel::pkg::util::log
