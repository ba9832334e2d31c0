#pragma once
// Owns a control stream: one send loop is its only writer, one read loop
// reads every frame and hands it to the handler of its record type.
#include <array>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::msg {

inline constexpr std::size_t kSendQueueSize = 100;

// Runs on the read loop's task: while it runs, nothing else is read.
using Handler = std::function<boost::asio::awaitable<void>(Message)>;

// Each message on a task of its own; the read loop goes on at once.
Handler AsyncHandler(Handler h);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> New(std::shared_ptr<util::stream::AsyncStream> rw);

  // Before Run.
  template <MessageRecord T>
  void RegisterHandler(Handler h) {
    msg_handlers_[IndexOf<T>()] = std::move(h);
  }
  void SetDefaultHandler(Handler h) { default_handler_ = std::move(h); }

  void Run();

  boost::asio::awaitable<util::errors::Result<void>> Send(Message m) { return send_ch_->Send(std::move(m)); }
  std::shared_ptr<SendQueue> SendChannel() const { return send_ch_; }
  DoneSignal& Done() { return *done_ch_; }

 private:
  explicit Dispatcher(std::shared_ptr<util::stream::AsyncStream> rw);

  template <class T, std::size_t I = 0>
  static constexpr std::size_t IndexOf() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Message>, T>) {
      return I;
    } else {
      return IndexOf<T, I + 1>();
    }
  }

  boost::asio::awaitable<void> SendLoop();
  boost::asio::awaitable<void> ReadLoop();

  std::shared_ptr<util::stream::AsyncStream> rw_;
  std::shared_ptr<SendQueue> send_ch_;
  std::shared_ptr<DoneSignal> done_ch_;
  std::array<Handler, std::variant_size_v<Message>> msg_handlers_;
  Handler default_handler_;
};

}  // namespace tadmin::common::zel::pkg::msg
