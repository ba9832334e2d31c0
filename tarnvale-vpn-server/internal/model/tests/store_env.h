#pragma once
// The store tests' database: our document server on a free loopback port
// with a temporary data folder and a SCRAM user, so the URL carries
// credentials as in production. Each test connects to a database of its own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tarnvale-vpn-server/internal/common/mongo/session.h"

namespace tvpn::internal::model::testing {

class Docstore {
 public:
  static constexpr const char* kUser = "tv-user";
  static constexpr const char* kPassword = "s3cret-pw";

  static std::unique_ptr<Docstore> Start(std::string* why) {
    std::string bin = std::string(TV_BINARY_DIR) + "/bin/tarnvale-docstore";
    if (access(bin.c_str(), X_OK) != 0) {
      *why = "tarnvale-docstore is not built (" + bin + ")";
      return nullptr;
    }
    std::unique_ptr<Docstore> d(new Docstore());
    char tmpl[] = "/tmp/tv_store_test_XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    d->dir_ = tmpl;
    mkdir((d->dir_ + "/db").c_str(), 0700);
    std::ofstream(d->dir_ + "/pw") << kPassword;
    int out[2];
    if (pipe(out) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(bin.c_str(), bin.c_str(), "--port", "0", "--dbpath", (d->dir_ + "/db").c_str(), "--user", kUser,
            "--password-file", (d->dir_ + "/pw").c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    d->pid_ = pid;
    FILE* f = fdopen(out[0], "r");
    char line[512] = {0};
    if (!std::fgets(line, sizeof line, f)) {
      std::fclose(f);
      *why = "tarnvale-docstore did not start";
      return nullptr;
    }
    std::fclose(f);
    std::string s = line;
    auto colon = s.rfind(':');
    d->port_ = colon == std::string::npos ? 0 : std::stoi(s.substr(colon + 1));
    if (d->port_ <= 0) {
      *why = "unexpected start line: " + s;
      return nullptr;
    }
    return d;
  }

  ~Docstore() {
    Stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string Url(const std::string& db, const std::string& password = kPassword) const {
    return "mongodb://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

  // Connects the process session to a fresh database named after the test.
  void ConnectFresh(int64_t timeout_seconds = 30) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string db = std::string("t_") + info->test_suite_name() + "_" + info->name();
    for (char& c : db)
      if (c == '/' || c == '.') c = '_';
    auto r = common::mongo::Connect({Url(db), db, timeout_seconds, 50});
    ASSERT_TRUE(r) << r.error();
  }

 private:
  Docstore() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tvpn::internal::model::testing
