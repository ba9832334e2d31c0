// The own client's login log is written off the request path by one writer
// thread with a bounded queue, so a slow or absent database neither delays a
// login nor piles up threads.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "tarnvale-vpn-server/internal/model/collections.h"
#include "tarnvale-vpn-server/internal/model/store.h"

namespace tvpn::internal::model {
namespace {

constexpr size_t kQueueLimit = 4096;

class LoginLogWriter {
 public:
  LoginLogWriter() : thread_([this] { Run(); }) { thread_.detach(); }

  void Push(LoginLog r) {
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= kQueueLimit) {
        std::printf("login log queue full, record of %s dropped\n", r.AccountName.c_str());
        std::fflush(stdout);
        return;
      }
      queue_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  void Flush() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    for (;;) {
      LoginLog r;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        r = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      common::mongo::Doc d;
      tv::record::ToBson(r, d.get());
      auto res = common::mongo::InsertOne(LoginLogTableName, d.get());
      if (!res) {
        std::printf("%s\n", res.error().text.c_str());
        std::fflush(stdout);
      }
      {
        std::lock_guard lk(mu_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<LoginLog> queue_;
  bool busy_ = false;
  std::thread thread_;
};

LoginLogWriter& Writer() {
  static auto* w = new LoginLogWriter();  // lives as long as the process
  return *w;
}

}  // namespace

void AddLoginLog(LoginLog record) { Writer().Push(std::move(record)); }
void FlushLoginLog() { Writer().Flush(); }

}  // namespace tvpn::internal::model
