#pragma once
// A signal closed once; every waiter, present and later, is released.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tadmin::common::zel::pkg::msg {

class DoneSignal {
 public:
  explicit DoneSignal(boost::asio::any_io_executor ex);
  ~DoneSignal();
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  void Close();
  bool IsClosed() const;
  boost::asio::awaitable<void> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tadmin::common::zel::pkg::msg
