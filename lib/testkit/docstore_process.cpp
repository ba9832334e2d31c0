/*
 * Runs the docstore binary as a child process and learns its port by reading the child's log.
 * Start prepares the temporary folder and the password file, then Launch forks the server and
 * polls the log until a ready line names the port. Restart and StartAgainOnSamePort stop the child
 * and go through Launch again with the same files. These methods share pid_, which is positive
 * only while there is a child left to reap, so a second Stop or Kill does nothing.
 */
#include "lib/testkit/docstore_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/text/percent.h"

namespace tv::testkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so Launch can measure the log before the
// first launch has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp writes the final name over the X's, so the pattern is copied to a writable buffer with
// its own terminator. An empty result means failure.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tv-docstore-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

// Forks the server with its output in log_path; the child dies with us.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log_path) {
  std::vector<std::string> argv_s;
  argv_s.push_back(DocstoreBinary());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, so argv_s must be complete by now: growing it later could
  // move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal works only from the prctl call on. Had the parent died before it, the signal
  // would never come, so the child compares its parent with the pid noted before the fork and
  // leaves.
  if (getppid() != parent) _exit(127);
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  execv(argv[0], argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // parent.
  _exit(127);
}

// Waits for the child with a deadline; returns its wait status or -1.
int WaitFor(pid_t pid, Clock::time_point deadline) {
  // -1 stands for a timeout as well as a waitpid error. After a timeout the child is still running
  // and not reaped, so the caller has to kill it and wait for it.
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string DocstoreBinary() {
  if (const char* bin = std::getenv("TV_DOCSTORE_BIN"); bin && *bin) return bin;
  return std::string(TV_BINARY_DIR) + "/bin/tarnvale-docstore";
}

std::expected<std::unique_ptr<DocstoreProcess>, std::string> DocstoreProcess::Start(DocstoreOptions options) {
  std::unique_ptr<DocstoreProcess> p(new DocstoreProcess());
  p->options_ = std::move(options);
  p->tempdir_ = MakeTempDir();
  if (p->tempdir_.empty()) return std::unexpected(std::string("cannot create a temporary folder"));
  p->dbpath_ = p->options_.dbpath;
  if (p->dbpath_.empty()) {
    // Only this default lies inside tempdir_ and goes away with it; a dbpath from the options is
    // left in place by the destructor.
    p->dbpath_ = p->tempdir_ + "/db";
    fs::create_directory(p->dbpath_);
  }
  p->log_path_ = p->tempdir_ + "/server.log";
  if (!p->options_.user.empty()) {
    p->password_file_ = p->tempdir_ + "/password";
    // The password travels in a file that is created with mode 0600, which keeps it out of the
    // server's argument list.
    int fd = open(p->password_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return std::unexpected("cannot write " + p->password_file_);
    std::string content = p->options_.password + "\n";
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!ok) return std::unexpected("cannot write " + p->password_file_);
  }
  // On an error p is destroyed here, and its destructor removes the folder; the log text the
  // caller may need is already in the error string.
  if (auto r = p->Launch(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<void, std::string> DocstoreProcess::Launch(uint16_t port) {
  std::vector<std::string> args = {"--dbpath", dbpath_, "--port", std::to_string(port)};
  if (!options_.user.empty()) {
    args.insert(args.end(), {"--user", options_.user, "--password-file", password_file_});
  }
  // Each launch appends to the log; the ready line of this launch is the one after the mark.
  size_t mark = ReadFile(log_path_).size();
  pid_ = Spawn(args, log_path_);
  if (pid_ < 0) return std::unexpected(std::string("fork failed"));
  ++launches_;
  static const std::regex ready("ready: waiting for connections on [^\\s]*:([0-9]+)");
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::string log = ReadFile(log_path_);
    std::smatch m;
    std::string tail = log.size() > mark ? log.substr(mark) : std::string();
    // A ready line ending in ":40123" sets port_ to 40123, whether the port was asked for or left
    // at 0.
    if (std::regex_search(tail, m, ready)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return {};
    }
    int status = 0;
    // This waitpid has already reaped the child, so pid_ is cleared to keep Stop and Kill from
    // signalling a pid that may belong to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("tarnvale-docstore exited before it was ready: " + tail);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return std::unexpected(std::string("tarnvale-docstore did not become ready"));
}

void DocstoreProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (WaitFor(pid_, Clock::now() + std::chrono::seconds(10)) == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void DocstoreProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::expected<void, std::string> DocstoreProcess::Restart() {
  Stop();
  return Launch();
}

std::expected<void, std::string> DocstoreProcess::StartAgainOnSamePort() {
  Stop();
  // Stop leaves port_ as the last ready line set it, so the old number is still there to ask for.
  return Launch(port_);
}

// The server has to be gone before its folder is removed, or it could still write there. The
// error_code overload keeps a failed removal from throwing out of the destructor.
DocstoreProcess::~DocstoreProcess() {
  Stop();
  std::error_code ec;
  if (!tempdir_.empty()) fs::remove_all(tempdir_, ec);
}

std::string DocstoreProcess::Url(const std::string& db) const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + db;
}

std::string DocstoreProcess::UrlWithLogin(const std::string& user, const std::string& password,
                                          const std::string& db, const std::string& query) const {
  using tv::text::PercentEncode, tv::text::PercentSet;
  // Encoding keeps a ':', '@' or '/' in the login from ending its part of the URL early. The db
  // and query are added as given.
  std::string url = "mongodb://" + PercentEncode(user, PercentSet::kUnreserved) + ":" +
                    PercentEncode(password, PercentSet::kUnreserved) + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  if (!query.empty()) url += "?" + query;
  return url;
}

std::chrono::milliseconds DocstoreProcess::ProcessorTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the name, which ends at the last ')', utime and stime are the 12th and 13th fields.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  // Skipping the ')' and the space after it makes the state letter field 1. With no such process
  // the file reads as empty, and the result above is zero.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoll(field);
    if (i == 13) stime = std::stoll(field);
  }
  // The fields count clock ticks. At 100 ticks a second, 150 user and 50 system ticks give 200 *
  // 1000 / 100 = 2000 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

std::string DocstoreProcess::Output() const { return ReadFile(log_path_); }

ExitResult RunDocstoreToExit(const std::vector<std::string>& args, int timeout_ms) {
  ExitResult result;
  std::string dir = MakeTempDir();
  std::string log = dir + "/out.log";
  pid_t pid = Spawn(args, log);
  int status = WaitFor(pid, Clock::now() + std::chrono::milliseconds(timeout_ms));
  // exit_code keeps its initial -1 on this path, and also when a signal ended the child.
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  result.output = ReadFile(log);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace tv::testkit
