#pragma once
// Request and reply over a control stream: a caller sends a request and
// waits for the reply of a given message type on a lane (a transaction id);
// the read side hands each reply to the caller waiting on its lane.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::msg {

class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;

  // Dispatch files the reply under its own record type name.
  virtual bool Dispatch(Message m, std::string_view lane_key) = 0;
  // False when nobody waits on (type, lane) or its slot already holds a
  // reply; never waits.
  virtual bool DispatchWithType(Message m, std::string_view msg_type, std::string_view lane_key) = 0;
  // Sends req and waits for the reply filed under (reply_type, lane_key),
  // at most `timeout` ("context deadline exceeded"); cancelling the caller
  // gives "context canceled".
  virtual boost::asio::awaitable<util::errors::Result<Message>> Do(std::chrono::steady_clock::duration timeout,
                                                                   Message req, std::string lane_key,
                                                                   std::string reply_type) = 0;
  // Fails at once when the control stream has ended.
  virtual boost::asio::awaitable<util::errors::Result<void>> Send(Message m) = 0;
};

std::shared_ptr<MessageTransporter> NewMessageTransporter(std::shared_ptr<SendQueue> send_ch);

}  // namespace tadmin::common::zel::pkg::msg
