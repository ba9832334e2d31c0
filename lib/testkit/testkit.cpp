/*
 * Runs other programs for tests and imitates peers that misbehave. Run starts a child, feeds its
 * input and gathers its output before returning; Curl, MakeCert and IssueCert build command lines
 * for it and exchange files with the child through a folder. Process instead leaves a program in
 * the background with its output in files, which can be read while it still runs. StopProcess
 * freezes an existing process, while SilentPort plays a hanging server on a thread of its own.
 * Temporary folders, environment changes, sockets and background programs are tied to objects
 * whose destructors undo them.
 */
#include "lib/testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/text/ascii_case.h"

// Run hands this to its children, so a variable set through ScopedEnv reaches them.
extern char** environ;

namespace tv::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / fmt::format("tvtest-{:08x}{:08x}", rd(), rd());
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name collision draws
    // new digits instead of sharing the folder.
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

CommandResult Run(const std::vector<std::string>& argv, std::string_view input,
                  std::chrono::seconds timeout) {
  CommandResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; only the copies that dup2 makes
  // as descriptors 0, 1 and 2 survive. A child holding in[1] would never see the end of its own
  // input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends. While it held out[1] or err[1] itself, the reads below
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // posix_spawnp returns the error number rather than setting errno.
    r.err = fmt::format("cannot run {}: {}", argv[0], strerror(rc));
    return r;
  }
  // Writing to a child that exits without reading its input would otherwise end the test program.
  // The write now fails and closes the pipe below. The setting stays in force for the whole
  // process afterwards.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // With nothing to send, the child sees end of file at once. poll ignores entries with a negative
  // descriptor, which is also how finished pipes drop out of the set.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  // The loop ends when both outputs reach end of file, not when the child exits: a grandchild that
  // inherited them keeps it going up to the deadline.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    fds[2].fd = in[1];
    int n = poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive with data still in the pipe, so it leads to a read; only a read that
      // returns nothing closes the descriptor.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A short write leaves the rest for the next round. Closing after the last byte gives the
      // child its end of input.
      if (put <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {fds[0].fd, fds[1].fd, in[1]})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // The killed flag forces -1 even if the child managed to exit normally just before the signal.
  r.exit_code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HaveProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  // Empty PATH entries, which a shell takes as the current folder, are skipped.
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

// A file that cannot be opened reads as empty text. Process::Out and Err depend on this until the
// child has created its log files.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> CurlResult::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(n);
  return names;
}

std::string CurlResult::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (tv::text::EqualsIgnoreCase(n, name)) return v;
  return {};
}

CurlResult Curl(std::string_view method, std::string_view url, const std::vector<std::string>& extra) {
  TempDir tmp;
  std::vector<std::string> argv = {"curl", "-s", "-S", "-k", "--path-as-is", "--max-time", "20",
                                   "-D", (tmp / "head").string(), "-o", (tmp / "body").string()};
  // With -X HEAD curl would still wait for the body that Content-Length announces; -I tells it
  // that none follows.
  if (method == "HEAD")
    argv.push_back("-I");
  else
    argv.insert(argv.end(), {"-X", std::string(method)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.emplace_back(url);
  // curl's own limit is the last --max-time given; the kill comes after it.
  int max_time = 20;
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--max-time") max_time = std::atoi(argv[i + 1].c_str());
  // The outer limit stays at least ten seconds behind curl's, so curl can report its own timeout:
  // 30 s by default, 70 s when extra asks for 60, and still 30 s when it asks for 5.
  auto run = Run(argv, {}, std::chrono::seconds(std::max(max_time, 20) + 10));
  CurlResult r;
  r.exit_code = run.exit_code;
  r.err = run.err;
  r.body = ReadFile(tmp / "body");
  // The last header block is the final answer (after any 100 Continue).
  std::stringstream head(ReadFile(tmp / "head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each status line starts a new block and drops the headers of the one before. In "HTTP/1.1
    // 200 OK" the blank is at index 8 and atoi stops after 200.
    if (line.starts_with("HTTP/")) {
      r.headers.clear();
      r.status_line = line;
      size_t sp = line.find(' ');
      r.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      continue;
    }
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

bool MakeCert(const fs::path& dir, std::string_view stem, std::string_view common_name,
              const std::vector<std::string>& dns, std::string_view key) {
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  if (key == "rsa")
    argv.insert(argv.end(), {"-newkey", "rsa:2048"});
  else
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  // -nodes leaves the key unencrypted, so openssl does not ask for a passphrase.
  argv.insert(argv.end(), {"-nodes", "-days", "2", "-subj", fmt::format("/CN={}", common_name),
                           "-keyout", (dir / fmt::format("{}.key", stem)).string(),
                           "-out", (dir / fmt::format("{}.pem", stem)).string()});
  if (!dns.empty()) {
    std::string san = "subjectAltName=";
    // The names a.test and b.test give subjectAltName=DNS:a.test,DNS:b.test.
    for (size_t i = 0; i < dns.size(); ++i) san += (i ? ",DNS:" : "DNS:") + dns[i];
    argv.insert(argv.end(), {"-addext", san});
  }
  return Run(argv).exit_code == 0;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // old_ stays empty for an unset variable, which is removed again at the end, whereas one set to
  // empty text is restored as such. Objects for the same name must end in reverse order of
  // creation.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// Works in two steps, a new key with its signing request and then the CA's signature; the second
// is skipped if the first fails. The .ext and .csr files stay in the folder beside the results.
bool IssueCert(const fs::path& dir, std::string_view stem, std::string_view ca, std::string_view common_name,
               const std::vector<std::string>& alt_names) {
  // Certificates of one issuer need distinct serial numbers; the first one signed here gets 101.
  static int serial = 100;
  auto f = [&](std::string_view name, std::string_view ext) { return (dir / fmt::format("{}.{}", name, ext)).string(); };
  std::string san = "basicConstraints=critical,CA:FALSE\n";
  for (size_t i = 0; i < alt_names.size(); ++i) san += (i ? "," : "subjectAltName=") + alt_names[i];
  // The extensions go in a file for the signing step because openssl x509 does not by default copy
  // those of a request.
  WriteFile(f(stem, "ext"), san + "\n");
  return Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-subj", fmt::format("/CN={}", common_name), "-keyout", f(stem, "key"), "-out", f(stem, "csr")})
                 .exit_code == 0 &&
         Run({"openssl", "x509", "-req", "-days", "2", "-set_serial", std::to_string(++serial), "-in", f(stem, "csr"),
              "-CA", f(ca, "pem"), "-CAkey", f(ca, "key"), "-extfile", f(stem, "ext"), "-out", f(stem, "pem")})
                 .exit_code == 0;
}

}  // namespace tv::testkit

namespace tv::testkit {

bool StopProcess(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // kill returns before the threads have actually stopped, so their states are polled: 200 rounds
  // of 10 ms.
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      // The state follows the name in parentheses: "T" stopped, "t" traced.
      const std::string stat = ReadFile(t.path() / "stat");
      // The name may itself contain parentheses, hence the search from the end: in "12 (a) b) T 1"
      // the last one is at index 8 and the state at 10. A thread that vanished meanwhile reads as
      // empty and costs another round.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() ||
          (stat[close + 2] != 'T' && stat[close + 2] != 't'))
        all = false;
    }
    // If the task folder cannot be listed the loop above sees no threads and leaves all true; ec
    // keeps that from passing as stopped.
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ContinueProcess(int pid) { ::kill(pid, SIGCONT); }

SilentPort::SilentPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so the kernel picks a free one and getsockname tells which.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 512) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "silent port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // After an interrupted poll both revents are still 0, so the loop simply polls again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      held_.push_back(fd);
    }
  });
}

SilentPort::~SilentPort() {
  // The byte wakes the thread from its endless poll. Only after the join are the descriptors
  // closed, and held_ can then be read without the lock. After a failed setup there is no thread
  // and unopened descriptors are still -1.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

int SilentPort::accepted() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(held_.size());
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  std::string out = (logs_ / "stdout").string(), err = (logs_ / "stderr").string();
  std::string dir = cwd.string();
  // Everything that allocates is done before the fork: in the child of a multi-threaded program
  // another thread's heap lock could stay held for good.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stream buffers inherited from the test program. A program
    // that cannot be run thus shows as exit status 127, while started() is still true.
    _exit(127);
  }
  pid_ = pid;
}

// The log folder is a member, so it is removed only after this body has stopped the program.
Process::~Process() { Stop(); }

// True means there is nothing left to wait for, also when the fork failed. A child can be
// collected only once, and its number may then be reused, so reaped_ bars later waits and signals.
bool Process::Reap(bool block) {
  if (reaped_ || pid_ <= 0) return true;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  reaped_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    // The program may have written the text between the read above and its exit, so the output is
    // read once more.
    if (Reap(false)) return Out().find(text) != std::string::npos;
    usleep(20 * 1000);
  }
  return false;
}

int Process::Wait(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(20 * 1000);
  }
  return status_;
}

int Process::Stop() {
  if (pid_ <= 0 || reaped_) return status_;
  kill(pid_, SIGTERM);
  // Wait returns -1 both on timeout and for death by a signal; reaped_ tells them apart, so a
  // program that SIGTERM ended is not signalled again.
  if (Wait(std::chrono::seconds(5)) == -1 && !reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  return status_;
}

std::string Process::Out() const { return ReadFile(logs_ / "stdout"); }
std::string Process::Err() const { return ReadFile(logs_ / "stderr"); }

}  // namespace tv::testkit
