/*
 * Runs host commands and collects their output through a pipe. RunCommand starts one program
 * directly, reads until the pipe closes and then reaps the child. ExecCmd puts a shell on top of
 * it for each text and turns a nonzero status into an error.
 */
#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/plog/plog.h"

extern char** environ;

namespace tvpn::pkg::utils {

std::expected<CommandResult, std::string> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("empty command");
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies made by dup2 below,
  // which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so err is used below and not errno.
  int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed right after this; while it stayed open, the read loop would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return std::unexpected(fmt::format("exec {}: {}", argv[0], std::strerror(err)));
  }

  CommandResult result{0, {}};
  char buf[4096];
  for (;;) {
    // Output is drained before waitpid, because a child that fills the pipe would block and never
    // exit.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_status = 128 + WTERMSIG(status);
  return result;
}

std::expected<void, std::string> ExecCmd(const std::vector<std::string>& commands) {
  for (const auto& cmd : commands) {
    auto r = RunCommand({"sh", "-c", cmd});
    if (!r) {
      tv::plog::Println(r.error());
      return std::unexpected(r.error());
    }
    if (r->exit_status != 0) {
      tv::plog::Println(r->output);
      return std::unexpected(fmt::format("exit status {}", r->exit_status));
    }
  }
  return {};
}

}  // namespace tvpn::pkg::utils
