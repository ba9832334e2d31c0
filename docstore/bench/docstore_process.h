#pragma once
// A tarnvale-docstore child process on a free loopback port with its data in
// a temporary folder, for the conformance tests and the benchmark.
#include <expected>
#include <memory>
#include <string>
#include <sys/types.h>

namespace docstore::bench {

class DocstoreProcess {
 public:
  // binary: path of tarnvale-docstore. Waits until it accepts connections.
  static std::expected<std::unique_ptr<DocstoreProcess>, std::string> Start(const std::string& binary);
  ~DocstoreProcess();
  DocstoreProcess(const DocstoreProcess&) = delete;
  DocstoreProcess& operator=(const DocstoreProcess&) = delete;

  int port() const { return port_; }
  std::string Uri() const;  // mongodb://127.0.0.1:port/
  std::string LogTail() const;

 private:
  DocstoreProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace docstore::bench
