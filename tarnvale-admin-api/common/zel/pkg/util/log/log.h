#pragma once
// The relay tunnel's one logger. Every line goes to standard output as
//   2006-01-02 15:04:05.000 [I] [dir/file.cpp:12] message
// in a single write. The level is fixed at info for the life of the process.
#include <fmt/format.h>

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tadmin::common::zel::pkg::util::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr Level WarnLevel = Level::Warn;

// A format text together with the position of the code that logs it. With
// no arguments the text is the message as it is ("100% done", "{}" stay);
// with arguments it is an fmt format checked at compile time.
template <typename... Args>
class Format {
 public:
  template <typename S>
  requires(sizeof...(Args) > 0 &&
           std::is_convertible_v<
               const S&, std::string_view>) consteval Format(const S& text,
                                                             std::source_location where =
                                                                 std::source_location::current())
      : text_(text), where_(where) {}

  template <typename S>
  requires(sizeof...(Args) == 0 && std::is_convertible_v<const S&, std::string_view>)
      Format(const S& text, std::source_location where = std::source_location::current())
      : text_(std::string_view(text)), where_(where) {}

  // A format only known at run time; errors in it throw fmt::format_error.
  Format(fmt::basic_runtime<char> text,
         std::source_location where = std::source_location::current()) requires(sizeof...(Args) > 0)
      : text_(text), where_(where) {}

  using Text =
      std::conditional_t<sizeof...(Args) == 0, std::string_view, fmt::format_string<Args...>>;

  const Text& text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  Text text_;
  std::source_location where_;
};

// True when a message at this level is written (info and above).
bool Enabled(Level level);

// Writes one line for the message (already formatted) unless the level is
// below the logger's.
void Log(Level level, const std::source_location& where, std::string_view message);

// The line Log writes, for a given moment and caller. The caller position
// is the last two elements of the source path, a colon and the line.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when,
                       std::string_view file, unsigned line, std::string_view message);

// The formatted message of a Format and its arguments.
template <typename... Args>
std::string Render(const Format<std::type_identity_t<Args>...>& format, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(format.text());
  } else {
    return fmt::format(format.text(), std::forward<Args>(args)...);
  }
}

template <typename... Args>
void Logf(Level level, Format<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!Enabled(level)) return;
  Log(level, format.where(), Render<Args...>(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Tracef(Format<std::type_identity_t<Args>...> format, Args&&... args) {
  Logf<Args...>(Level::Trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(Format<std::type_identity_t<Args>...> format, Args&&... args) {
  Logf<Args...>(Level::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(Format<std::type_identity_t<Args>...> format, Args&&... args) {
  Logf<Args...>(Level::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Format<std::type_identity_t<Args>...> format, Args&&... args) {
  Logf<Args...>(Level::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(Format<std::type_identity_t<Args>...> format, Args&&... args) {
  Logf<Args...>(Level::Error, format, std::forward<Args>(args)...);
}

}  // namespace tadmin::common::zel::pkg::util::log
