/*
 * Builds a log line with a local time stamp in front and writes it to standard error under a lock,
 * so threads take turns.
 */
#include "lib/plog/plog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tv::plog {

std::string Prefix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Println(std::string_view message) {
  std::string line = Prefix(std::chrono::system_clock::now());
  line += message;
  // The prefix keeps the line non-empty, so back() has a character even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  // One write per line keeps lines from different threads whole.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      // A signal that came before any byte was written means try again; another error drops the
      // rest.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace tv::plog
