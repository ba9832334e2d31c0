/*
 * Keeps the prefix text rendered in advance: changes to the list rebuild or clear the string, and
 * log calls only read it. A context holds a shared pointer to such a logger, so tasks given copies
 * of one context write through the same logger.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

#include <algorithm>

namespace tadmin::common::zel::pkg::util::xlog {

Logger& Logger::AddPrefix(LogPrefix prefix) {
  for (const auto& p : prefixes_) {
    if (p.Name == prefix.Name) return *this;
  }
  if (prefix.Priority <= 0) prefix.Priority = 10;
  prefixes_.push_back(std::move(prefix));
  Render();
  return *this;
}

Logger& Logger::AppendPrefix(std::string value) {
  // The value is also the identity, so appending the same text twice adds it once.
  return AddPrefix(LogPrefix{.Name = value, .Value = value, .Priority = 10});
}

std::vector<LogPrefix> Logger::ResetPrefixes() {
  std::vector<LogPrefix> old = std::move(prefixes_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  prefixes_.clear();
  prefix_string_.clear();
  return old;
}

std::shared_ptr<Logger> Logger::Spawn() const {
  auto copy = std::make_shared<Logger>();
  copy->prefixes_ = prefixes_;
  copy->Render();
  return copy;
}

void Logger::Render() {
  // A new prefix arrives at the end, and the stable sort leaves it behind those of equal priority.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const LogPrefix& a, const LogPrefix& b) { return a.Priority < b.Priority; });
  prefix_string_.clear();
  for (const auto& p : prefixes_) {
    prefix_string_ += '[';
    prefix_string_ += p.Value;
    prefix_string_ += "] ";
  }
}

std::shared_ptr<Logger> New() { return std::make_shared<Logger>(); }

Context NewContext(const Context& parent, std::shared_ptr<Logger> logger) {
  Context ctx = parent;
  ctx.logger_ = std::move(logger);
  return ctx;
}

std::shared_ptr<Logger> FromContextSafe(const Context& ctx) {
  if (ctx.logger_) return ctx.logger_;
  return New();
}

}  // namespace tadmin::common::zel::pkg::util::xlog
