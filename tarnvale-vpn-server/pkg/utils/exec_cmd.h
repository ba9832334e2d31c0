#pragma once
// Host commands. Both calls block until the commands end: run them at
// start-up or on the worker pool, never on an I/O thread.
#include <expected>
#include <string>
#include <vector>

namespace tvpn::pkg::utils {

// Runs each text with "sh -c" in order and stops at the first failure, whose
// combined output goes to the process logger; the error is its exit status.
// Texts are built only from validated settings and kernel-chosen names.
std::expected<void, std::string> ExecCmd(const std::vector<std::string>& commands);

struct CommandResult {
  int exit_status;     // 0 on success; 128 + signal number when killed
  std::string output;  // standard output and standard error together
};

// Runs a program with these arguments, no shell involved. The error is a
// program that could not be started.
std::expected<CommandResult, std::string> RunCommand(const std::vector<std::string>& argv);

}  // namespace tvpn::pkg::utils
