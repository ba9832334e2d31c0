#pragma once
// A TCP proxy on a free loopback port in front of a real server on loopback
// (the docstore, slapd), for tests of a dependency that answers late: what
// the server sends reaches the client the delay later, in order and without
// holding back the bytes behind it, as a slow server's replies do; what the
// client sends goes through at once. The delay may change while it runs.
#include <chrono>
#include <cstdint>
#include <memory>

namespace tv::testkit {

class DelayProxy {
 public:
  explicit DelayProxy(uint16_t target_port, std::chrono::milliseconds delay = {});
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const;
  // Applies to what the server sends from now on.
  void SetDelay(std::chrono::milliseconds delay);
  // Connections accepted so far.
  int accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::testkit
