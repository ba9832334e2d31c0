#pragma once
// A prefixed logger: each line names the run and the proxy or visitor it
// concerns ("[run id] [proxy name] message"). It is set up by the task that
// makes it and only read afterwards, so it has no lock of its own.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"

namespace tadmin::common::zel::pkg::util::xlog {

struct LogPrefix {
  std::string Name;   // identity: a second prefix with the same name is ignored
  std::string Value;  // what is printed
  int Priority = 10;  // lower prints first; 0 or below counts as 10
};

class Logger {
 public:
  // Adds the prefix unless one with the same Name is present.
  Logger& AddPrefix(LogPrefix prefix);
  // AddPrefix with Name and Value both `value`, priority 10.
  Logger& AppendPrefix(std::string value);
  // Empties the list and gives the old one.
  std::vector<LogPrefix> ResetPrefixes();
  // An independent logger with a copy of the prefixes.
  std::shared_ptr<Logger> Spawn() const;

  const std::vector<LogPrefix>& prefixes() const { return prefixes_; }
  const std::string& prefix_string() const { return prefix_string_; }

  template <typename... Args>
  void Errorf(log::Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf<Args...>(log::Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(log::Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf<Args...>(log::Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(log::Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf<Args...>(log::Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(log::Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf<Args...>(log::Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Tracef(log::Format<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf<Args...>(log::Level::Trace, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Logf(log::Level level, const log::Format<std::type_identity_t<Args>...>& f,
            Args&&... args) const {
    if (!log::Enabled(level)) return;
    log::Log(level, f.where(),
             prefix_string_ + log::Render<Args...>(f, std::forward<Args>(args)...));
  }
  void Render();

  std::vector<LogPrefix> prefixes_;  // stably sorted by ascending Priority
  std::string prefix_string_;
};

// An empty prefixed logger.
std::shared_ptr<Logger> New();

// What a task of the tunnel carries along: for now its prefixed logger.
class Context {
 public:
  Context() = default;

 private:
  friend Context NewContext(const Context& parent, std::shared_ptr<Logger> logger);
  friend std::shared_ptr<Logger> FromContextSafe(const Context& ctx);
  std::shared_ptr<Logger> logger_;
};

// A context like `parent` that carries `logger`.
Context NewContext(const Context& parent, std::shared_ptr<Logger> logger);

// The logger the context carries, or a new empty one (not kept in the
// context, so prefixes added to it are lost).
std::shared_ptr<Logger> FromContextSafe(const Context& ctx);

}  // namespace tadmin::common::zel::pkg::util::xlog
