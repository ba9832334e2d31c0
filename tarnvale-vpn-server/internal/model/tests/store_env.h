#pragma once
// The store tests' database: tarnvale-docstore with a SCRAM user, so the URL
// carries credentials as in production. Each test connects to a database of
// its own.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/testkit/docstore_process.h"
#include "tarnvale-vpn-server/internal/common/mongo/session.h"

namespace tvpn::internal::model::testing {

class Docstore {
 public:
  static constexpr const char* kUser = "tv-user";
  static constexpr const char* kPassword = "s3cret:pw@/";  // needs percent-encoding in the URL

  // `dbpath`: an existing data folder; empty, a fresh temporary one.
  static std::unique_ptr<Docstore> Start(std::string* why, std::string dbpath = "") {
    auto p = tv::testkit::DocstoreProcess::Start({kUser, kPassword, std::move(dbpath)});
    if (!p) {
      *why = p.error();
      return nullptr;
    }
    std::unique_ptr<Docstore> d(new Docstore());
    d->process_ = std::move(*p);
    return d;
  }

  void Stop() { process_->Kill(); }
  // A clean stop (SIGTERM), as a restart by the system does.
  void StopClean() { process_->Stop(); }
  uint16_t Port() const { return process_->Port(); }
  // For a test that freezes the server (SIGSTOP) and lets it go on (SIGCONT).
  pid_t Pid() const { return process_->Pid(); }
  // After Stop: the same data on the same port, as a database back from an outage.
  std::expected<void, std::string> StartAgain() { return process_->StartAgainOnSamePort(); }

  std::string Output() const { return process_->Output(); }

  std::string Url(const std::string& db, const std::string& password = kPassword) const {
    return process_->UrlWithLogin(kUser, password, db);
  }

  // Connects the process session to a fresh database named after the test;
  // once connected, a call waits `select_seconds` for a server and
  // `reply_ms` for each reply (0: timeout_seconds), as the gateway's do.
  // `via_port`: a loopback port in front of the server (a proxy), 0 for none.
  void ConnectFresh(int64_t timeout_seconds = 30, int64_t select_seconds = 0, int64_t reply_ms = 0,
                    uint16_t via_port = 0) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string db = std::string("t_") + info->test_suite_name() + "_" + info->name();
    for (char& c : db)
      if (c == '/' || c == '.') c = '_';
    std::string url = Url(db);
    if (via_port != 0) {
      const std::string at = ":" + std::to_string(process_->Port()) + "/";
      url.replace(url.find(at), at.size(), ":" + std::to_string(via_port) + "/");
    }
    auto r = common::mongo::Connect({url, db, timeout_seconds, 50, select_seconds, reply_ms});
    ASSERT_TRUE(r) << r.error();
  }

 private:
  Docstore() = default;
  std::unique_ptr<tv::testkit::DocstoreProcess> process_;
};

}  // namespace tvpn::internal::model::testing
