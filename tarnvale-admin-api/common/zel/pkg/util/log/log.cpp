/*
 * Turns a message into one timestamped line and puts it on standard output. Log drops what is
 * below the fixed level, builds the line outside the lock and holds the lock only while writing,
 * so lines of different threads stay whole even when the system takes one in several pieces.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tadmin::common::zel::pkg::util::log {
namespace {

constexpr Level kLoggerLevel = Level::Info;

// A local static is built on first use, so code that logs during static initialisation still finds
// a ready mutex.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

std::string_view Tag(Level level) {
  switch (level) {
    case Level::Trace: return "[T]";
    case Level::Debug: return "[D]";
    case Level::Info: return "[I]";
    case Level::Warn: return "[W]";
    case Level::Error: return "[E]";
  }
  return "[?]";
}

std::string_view LastTwoElements(std::string_view path) {
  auto last = path.rfind('/');
  // With the only slash at index 0, last - 1 would wrap round, find that slash again and cut
  // "/main.cpp" to "main.cpp".
  if (last == std::string_view::npos || last == 0) return path;
  auto before = path.rfind('/', last - 1);
  if (before == std::string_view::npos) return path;
  return path.substr(before + 1);
}

void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was taken, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool Enabled(Level level) { return level >= kLoggerLevel; }

std::string FormatLine(Level level, std::chrono::system_clock::time_point when,
                       std::string_view file, unsigned line, std::string_view message) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  // Rounds down, not towards zero, so the milliseconds stay within 0 to 999 even before 1970: -1
  // ms becomes second -1 and 999 ms.
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = secs.count();
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {} [{}:{}] {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis, Tag(level), LastTwoElements(file), line,
                     message);
}

void Log(Level level, const std::source_location& where, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line =
      FormatLine(level, std::chrono::system_clock::now(), where.file_name(), where.line(), message);
  std::lock_guard guard(OutputLock());
  WriteAll(line);
}

}  // namespace tadmin::common::zel::pkg::util::log
