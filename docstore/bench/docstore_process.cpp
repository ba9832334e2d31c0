/*
 * Runs a docstore server as a child process for the length of one object's life. Start makes a
 * temporary folder, picks a free port, forks and executes the binary, then polls until a
 * connection succeeds or the child exits. The object owns both the process and the folder, so
 * dropping it, also on a failed attempt, stops the server and deletes its data. The log sits in
 * that folder and must be read before the object goes.
 */
#include "docstore/bench/docstore_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace docstore::bench {
namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. Closing the
// socket releases it for the server. Returns 0 when the bind fails.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Tries a bare TCP connection; no request is sent.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::expected<std::unique_ptr<DocstoreProcess>, std::string> DocstoreProcess::Start(const std::string& binary) {
  if (access(binary.c_str(), X_OK) != 0) return std::unexpected("no docstore binary at " + binary);
  std::string last_error;
  // A port found free can be taken before the server binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The constructor is private, so make_unique cannot be used. Each attempt gets a new object,
    // and the previous one cleans up after itself.
    std::unique_ptr<DocstoreProcess> p(new DocstoreProcess());
    char tmpl[] = "/tmp/docstore-XXXXXX";
    if (!mkdtemp(tmpl)) return std::unexpected("cannot create a temporary folder");
    p->dir_ = tmpl;
    p->port_ = FreeLoopbackPort();
    std::string data = p->dir_ + "/data", log = p->dir_ + "/docstore.log";
    std::filesystem::create_directory(data);
    std::string port = std::to_string(p->port_);
    pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(binary.c_str(), binary.c_str(), "--port", port.c_str(), "--bind_ip", "127.0.0.1", "--dbpath",
            data.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit skips the exit handlers and buffered output copied
      // from the parent, and the parent then sees an early exit.
      _exit(127);
    }
    p->pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The child has been reaped and its pid may be reused, so the destructor must not signal
        // it. Leaving the loop this way leads to the next attempt.
        p->pid_ = -1;
        last_error = "docstore exited at start: " + p->LogTail();
        break;
      }
      if (Accepts(p->port_)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running after the deadline: this is not a lost port, so it is not retried.
    if (p->pid_ > 0) return std::unexpected("docstore did not accept connections in 30 s: " + p->LogTail());
  }
  return std::unexpected(last_error);
}

DocstoreProcess::~DocstoreProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Allows about 2 s (100 times 20 ms) for an orderly stop.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the loop already reaped the child, waitpid gives -1 here, not 0, and SIGKILL is not sent.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string DocstoreProcess::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string DocstoreProcess::LogTail() const {
  std::ifstream in(dir_ + "/docstore.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace docstore::bench
