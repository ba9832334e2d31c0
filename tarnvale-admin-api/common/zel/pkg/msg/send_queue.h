#pragma once
// A bounded queue of messages for one writer (the control stream's, or a
// UDP work connection's) and the datagram pumps that feed it.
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
  enum class TryResult { kSent, kFull, kClosed };
  // Never waits: a full queue refuses the message.
  TryResult TrySend(Message m);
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
