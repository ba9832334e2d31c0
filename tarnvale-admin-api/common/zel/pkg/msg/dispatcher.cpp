#include "tarnvale-admin-api/common/zel/pkg/msg/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"

namespace tadmin::common::zel::pkg::msg {

namespace asio = boost::asio;

Handler AsyncHandler(Handler h) {
  return [h = std::move(h)](Message m) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A handler that throws loses its own message; the control stream goes on.
    asio::co_spawn(ex, h(std::move(m)), tv::async::LogFailure("control message handler"));
  };
}

std::shared_ptr<Dispatcher> Dispatcher::New(std::shared_ptr<util::stream::AsyncStream> rw) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(rw)));
}

Dispatcher::Dispatcher(std::shared_ptr<util::stream::AsyncStream> rw)
    : rw_(std::move(rw)),
      send_ch_(std::make_shared<SendQueue>(rw_->GetExecutor(), kSendQueueSize)),
      done_ch_(std::make_shared<DoneSignal>(rw_->GetExecutor())) {}

void Dispatcher::Run() {
  auto self = shared_from_this();
  // An exception ends the control stream, logged, as a read error would:
  // the session's owner waits on done_ch_.
  auto on_end = [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      util::log::Errorf("control stream ended by an exception: {}", ex.what());
    } catch (...) {
      util::log::Errorf("control stream ended by an exception");
    }
    self->rw_->Close();
    self->done_ch_->Close();
    self->send_ch_->Close();
  };
  asio::co_spawn(rw_->GetExecutor(), [self]() { return self->SendLoop(); }, on_end);
  asio::co_spawn(rw_->GetExecutor(), [self]() { return self->ReadLoop(); }, on_end);
}

asio::awaitable<void> Dispatcher::SendLoop() {
  while (true) {
    // Plain statements: g++ 12 destroys a co_await result declared in a
    // loop condition twice.
    std::optional<Message> m = co_await send_ch_->Receive();
    if (!m || done_ch_->IsClosed()) break;
    // A failed write shows up as a read error on the same stream.
    (void)co_await WriteMsg(*rw_, *m);
  }
}

asio::awaitable<void> Dispatcher::ReadLoop() {
  while (true) {
    auto m = co_await ReadMsg(*rw_);
    if (!m) break;
    const Handler& h = msg_handlers_[m->index()] ? msg_handlers_[m->index()] : default_handler_;
    if (!h) continue;
    try {
      co_await h(std::move(*m));
    } catch (const std::exception&) {
      // A failing handler loses its own message only.
    }
  }
  done_ch_->Close();
  send_ch_->Close();
}

}  // namespace tadmin::common::zel::pkg::msg
