#pragma once
// Test helpers: temporary folders, running real peers (curl, openssl) as
// child processes, and reading their answers.
#include <chrono>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::testkit {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;  // -1 when it could not run or was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) without a shell; kills it after `timeout`.
CommandResult Run(const std::vector<std::string>& argv, std::string_view input = {},
                  std::chrono::seconds timeout = std::chrono::seconds(30));

bool HaveProgram(std::string_view name);

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string err;

  std::vector<std::string> HeaderNames() const;
  std::string Header(std::string_view name) const;  // first value, any case; "" when absent
};

// curl -s -k --path-as-is -X <method> <url> <extra...>, keeping the answer's
// header lines and body apart.
CurlResult Curl(std::string_view method, std::string_view url,
                const std::vector<std::string>& extra = {});

// Writes a self-signed certificate and key (PEM) named <stem>.pem and
// <stem>.key into `dir`; `dns` become subject alternative names. `key` is
// "ec" (P-256) or "rsa" (2048 bits).
bool MakeCert(const std::filesystem::path& dir, std::string_view stem, std::string_view common_name,
              const std::vector<std::string>& dns = {}, std::string_view key = "ec");

// Writes <stem>.pem and <stem>.key into `dir`: a certificate for
// `common_name` issued by the authority <ca>.pem / <ca>.key there (one made
// by MakeCert serves); `alt_names` as openssl writes them ("DNS:localhost",
// "IP:127.0.0.1").
bool IssueCert(const std::filesystem::path& dir, std::string_view stem, std::string_view ca,
               std::string_view common_name, const std::vector<std::string>& alt_names);

// Sets an environment variable for its lifetime, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

}  // namespace tv::testkit

namespace tv::testkit {

// SIGSTOP, then waits (up to 2 s) until every thread of the process has
// stopped: a peer that freezes. False when it did not.
bool StopProcess(int pid);
// SIGCONT.
void ContinueProcess(int pid);

// A loopback port that accepts every connection and never answers: a peer
// that hangs. Connections stay open until the object goes.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<int> held_;
  mutable std::mutex mu_;
  std::thread thread_;
};

// A program started in the background in `cwd`, its standard output and
// error kept in files; killed (if still running) when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // True once standard output holds `text`; false on timeout or exit.
  bool WaitForOutput(std::string_view text, std::chrono::seconds timeout);
  // The exit status, or -1 when it is still running after `timeout` or died of a signal.
  int Wait(std::chrono::seconds timeout);
  // SIGTERM, then SIGKILL after a few seconds; returns the exit status or -1.
  int Stop();
  std::string Out() const;
  std::string Err() const;

 private:
  TempDir logs_;
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  bool Reap(bool block);
};

}  // namespace tv::testkit
