#pragma once
// Starts build/bin/tarnvale-docstore on a free loopback port with a temporary
// data folder, for tests. The process is ended (and the folder removed)
// when the object goes away, and also when the test process dies.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tv::testkit {

struct DocstoreOptions {
  std::string user;      // empty: no user, no login required
  std::string password;  // written to a private password file
  std::string dbpath;    // empty: a fresh temporary folder
};

class DocstoreProcess {
 public:
  static std::expected<std::unique_ptr<DocstoreProcess>, std::string> Start(DocstoreOptions options = {});
  ~DocstoreProcess();
  DocstoreProcess(const DocstoreProcess&) = delete;
  DocstoreProcess& operator=(const DocstoreProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& DbPath() const { return dbpath_; }
  // mongodb://127.0.0.1:PORT/DB (no credentials).
  std::string Url(const std::string& db = "") const;
  // With user and password percent-encoded into the URL.
  std::string UrlWithLogin(const std::string& user, const std::string& password, const std::string& db = "",
                           const std::string& query = "") const;
  // kill -9, then reap.
  void Kill();
  // SIGTERM (a clean stop), then reap; kill -9 after 10 s.
  void Stop();
  // Starts the server again on the same data folder (a new port).
  std::expected<void, std::string> Restart();
  // After Kill or Stop: starts it again on the same data folder and port, so
  // that clients still holding the old address reach it.
  std::expected<void, std::string> StartAgainOnSamePort();
  // Everything the server printed so far.
  std::string Output() const;
  // The processor time the server has used so far, user and system time
  // together: work a test expects to be skipped shows here whatever the
  // machine's load.
  std::chrono::milliseconds ProcessorTime() const;

 private:
  DocstoreProcess() = default;
  std::expected<void, std::string> Launch(uint16_t port = 0);

  DocstoreOptions options_;
  std::string tempdir_;
  std::string dbpath_;
  std::string log_path_;
  std::string password_file_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int launches_ = 0;
};

struct ExitResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string output;
};

// Runs tarnvale-docstore with these arguments until it exits (at most
// timeout_ms, then it is killed).
ExitResult RunDocstoreToExit(const std::vector<std::string>& args, int timeout_ms = 15000);

std::string DocstoreBinary();

}  // namespace tv::testkit
