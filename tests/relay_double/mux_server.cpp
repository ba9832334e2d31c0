#include "tests/relay_double/mux_server.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tests::relay_double {

namespace asio = boost::asio;
using errors::Fail;

namespace {

constexpr std::uint32_t kWindow = 256 * 1024;
constexpr int kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr int kSyn = 1, kAck = 2, kFin = 4, kRst = 8;

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

class MuxServer::Stream final : public AsyncStream {
 public:
  Stream(std::shared_ptr<MuxServer> s, std::uint32_t id) : s_(std::move(s)), id_(id) {}

  asio::any_io_executor GetExecutor() override { return s_->conn_->GetExecutor(); }

  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    auto keep = s_;
    while (in_.empty() && !fin_ && !reset_ && !closed_ && !s_->closed_) {
      co_await s_->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!in_.empty()) {
      std::size_t n = std::min(buf.size(), in_.size());
      std::memcpy(buf.data(), in_.data(), n);
      in_.erase(0, n);
      consumed_ += n;
      if (consumed_ >= kWindow / 2 && !closed_) {
        s_->SendFrame(kWindowUpdate, 0, id_, std::uint32_t(consumed_));
        consumed_ = 0;
      }
      co_return n;
    }
    if (reset_) co_return Fail("stream reset");
    if (fin_) co_return Fail(errors::Eof());
    co_return Fail("stream closed");
  }

  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    auto keep = s_;
    std::string_view data(reinterpret_cast<const char*>(buf.data()), buf.size());
    while (!data.empty()) {
      while (window_ == 0 && !reset_ && !closed_ && !s_->closed_) {
        co_await s_->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reset_ || closed_ || s_->closed_) co_return Fail("stream closed");
      std::size_t n = std::min<std::size_t>(data.size(), window_);
      window_ -= n;
      s_->SendFrame(kData, 0, id_, std::uint32_t(n), data.substr(0, n));
      data.remove_prefix(n);
    }
    co_return errors::Result<void>{};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    s_->SendFrame(kWindowUpdate, kFin, id_, 0);
    s_->wake_.cancel();
  }

  std::shared_ptr<MuxServer> s_;
  std::uint32_t id_;
  std::string in_;
  std::size_t consumed_ = 0;
  std::uint64_t window_ = kWindow;
  bool fin_ = false, reset_ = false, closed_ = false;
};

MuxServer::MuxServer(std::shared_ptr<AsyncStream> conn)
    : conn_(std::move(conn)), wake_(conn_->GetExecutor(), std::chrono::steady_clock::time_point::max()) {}

void MuxServer::Start() {
  auto self = shared_from_this();
  asio::co_spawn(conn_->GetExecutor(), [self]() { return self->ReadLoop(); }, asio::detached);
  asio::co_spawn(conn_->GetExecutor(), [self]() { return self->WriteLoop(); }, asio::detached);
}

void MuxServer::SendFrame(int type, int flags, std::uint32_t id, std::uint32_t length, std::string_view payload) {
  if (closed_) return;
  unsigned char h[12] = {0, static_cast<unsigned char>(type), static_cast<unsigned char>(flags >> 8),
                         static_cast<unsigned char>(flags)};
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
  out_.append(reinterpret_cast<const char*>(h), 12);
  out_.append(payload);
  wake_.cancel();
}

asio::awaitable<void> MuxServer::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (out_.empty()) {
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::string batch;
    batch.swap(out_);
    auto r = co_await conn_->Write(std::as_bytes(std::span(batch.data(), batch.size())));
    if (!r) End();
  }
}

asio::awaitable<std::optional<std::string>> MuxServer::ReadN(std::size_t n) {
  std::string b(n, '\0');
  auto r = co_await tadmin::common::zel::pkg::util::stream::ReadFull(*conn_,
                                                                     std::as_writable_bytes(std::span(b.data(), b.size())));
  if (!r) co_return std::nullopt;
  co_return b;
}

asio::awaitable<void> MuxServer::ReadLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto head = co_await ReadN(12);
    if (!head) break;
    const auto* h = reinterpret_cast<const unsigned char*>(head->data());
    int type = h[1];
    int flags = (h[2] << 8) | h[3];
    std::uint32_t id = Be32(h + 4), length = Be32(h + 8);
    seen_.push_back(std::to_string(type) + "/" + std::to_string(flags) + "/" + std::to_string(id) + "/" +
                    std::to_string(length));
    if (h[0] != 0 || type > kGoAway) break;
    if (type == kPing) {
      if (flags & kSyn) SendFrame(kPing, kAck, 0, length);
      continue;
    }
    if (type == kGoAway) break;
    std::string payload;
    if (type == kData && length > 0) {
      auto p = co_await ReadN(length);
      if (!p) break;
      payload = std::move(*p);
    }
    std::shared_ptr<Stream> s;
    if (flags & kSyn) {
      s = std::make_shared<Stream>(self, id);
      streams_[id] = s;
      accept_q_.push_back(s);
      SendFrame(kWindowUpdate, kAck, id, 0);
    } else if (auto it = streams_.find(id); it != streams_.end()) {
      s = it->second;
    }
    if (!s) continue;
    if (type == kWindowUpdate) s->window_ += length;
    s->in_ += payload;
    if (flags & kFin) s->fin_ = true;
    if (flags & kRst) s->reset_ = true;
    wake_.cancel();
  }
  End();
}

asio::awaitable<std::shared_ptr<AsyncStream>> MuxServer::Accept() {
  auto self = shared_from_this();
  while (accept_q_.empty() && !closed_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (accept_q_.empty()) co_return nullptr;
  auto s = accept_q_.front();
  accept_q_.pop_front();
  co_return s;
}

void MuxServer::End() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  wake_.cancel();
  streams_.clear();
  accept_q_.clear();
}

void MuxServer::Close() { End(); }

}  // namespace tests::relay_double
