#pragma once
// The bounded queue of messages waiting for the control stream's one writer.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::msg {

class SendQueue {
 public:
  SendQueue(boost::asio::any_io_executor ex, std::size_t capacity);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Waits while the queue is full; fails with EOF once the queue is closed,
  // also when already waiting.
  boost::asio::awaitable<util::errors::Result<void>> Send(Message m);
  // The next message, or nothing once closed.
  boost::asio::awaitable<std::optional<Message>> Receive();
  // Refuses further messages and wakes every waiting sender.
  void Close();
  bool Closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tadmin::common::zel::pkg::msg
