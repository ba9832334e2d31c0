#pragma once
// The process logger: the few fatal and command-failure lines that go to
// standard error, each prefixed with the local date and time.
#include <chrono>
#include <string>
#include <string_view>

namespace tv::plog {

// "2026/12/15 23:04:05 " for the given moment in local time.
std::string Prefix(std::chrono::system_clock::time_point when);

// Writes prefix + message to standard error in one write, adding a line end
// when the message has none.
void Println(std::string_view message);

}  // namespace tv::plog
