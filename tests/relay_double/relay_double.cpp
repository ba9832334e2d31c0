#include "tests/relay_double/relay_double.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"

namespace tests::relay_double {

namespace asio = boost::asio;
using tadmin::common::zel::pkg::util::stream::AsyncStream;
using tadmin::common::zel::pkg::util::stream::TcpStream;

Connection::Connection(std::shared_ptr<AsyncStream> s)
    : stream_(std::move(s)), changed_(std::make_shared<msg::DoneSignal>(stream_->GetExecutor())) {}

std::optional<msg::Login> Connection::Login() const {
  std::lock_guard lock(mu_);
  return login_;
}

std::vector<msg::Message> Connection::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool Connection::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

asio::awaitable<errors::Result<msg::Message>> Connection::Next() {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      if (next_ < received_.size()) co_return received_[next_++];
      if (closed_) co_return errors::Fail(errors::Eof());
      wait = changed_;
    }
    co_await wait->Wait();
  }
}

asio::awaitable<errors::Result<void>> Connection::Send(const msg::Message& m) {
  co_return co_await msg::WriteMsg(*stream_, m);
}

asio::awaitable<errors::Result<void>> Connection::SendRaw(std::string bytes) {
  co_return co_await stream_->Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

void Connection::Close() { stream_->Close(); }

asio::awaitable<void> Connection::Serve(Options opts) {
  auto notify = [this] {
    // Wake the waiters of Next and give later ones a fresh signal.
    std::shared_ptr<msg::DoneSignal> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(changed_, std::make_shared<msg::DoneSignal>(stream_->GetExecutor()));
    }
    old->Close();
  };
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notify();
  };

  msg::Login login;
  auto got = co_await msg::ReadMsgInto(*stream_, login);
  if (!got) {
    finish();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    login_ = login;
  }
  notify();

  bool key_ok = login.PrivilegeKey == tadmin::common::zel::pkg::util::util::GetAuthKey(opts.token, login.Timestamp);
  if (opts.answer == LoginAnswer::kRefuse || !key_ok) {
    // Named first: g++ 12 mishandles temporaries of ?: inside co_await.
    msg::Message refusal = msg::LoginResp{opts.version, "", key_ok ? opts.refuse_error : std::string("authorization failed")};
    co_await Send(refusal);
    stream_->Close();
    finish();
    co_return;
  }
  if (opts.answer == LoginAnswer::kAccept) {
    std::string run_id = login.RunID.empty() ? opts.run_id : login.RunID;
    auto frame = msg::Pack(msg::LoginResp{opts.version, run_id, ""});
    std::string bytes = *frame + opts.after_login;
    co_await SendRaw(std::move(bytes));
  }

  while (true) {
    auto m = co_await msg::ReadMsg(*stream_);
    if (!m) break;
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(*m));
    }
    notify();
  }
  finish();
}

RelayDouble::RelayDouble(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      opts_(std::move(opts)),
      acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}),
      accepted_(std::make_shared<msg::DoneSignal>(ex)) {}

RelayDouble::~RelayDouble() { Stop(); }

std::uint16_t RelayDouble::Port() const { return acceptor_.local_endpoint().port(); }

void RelayDouble::Start() { asio::co_spawn(ex_, AcceptLoop(), asio::detached); }

void RelayDouble::Stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& c : all_) c->Close();
}

asio::awaitable<void> RelayDouble::AcceptLoop() {
  while (true) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn = std::make_shared<Connection>(std::make_shared<TcpStream>(std::move(sock)));
    all_.push_back(conn);
    pending_.push_back(conn);
    std::exchange(accepted_, std::make_shared<msg::DoneSignal>(ex_))->Close();
    asio::co_spawn(ex_, [conn, opts = opts_]() { return conn->Serve(opts); }, asio::detached);
  }
}

asio::awaitable<std::shared_ptr<Connection>> RelayDouble::Accepted() {
  while (pending_.empty()) {
    auto wait = accepted_;
    co_await wait->Wait();
  }
  auto c = pending_.front();
  pending_.pop_front();
  co_return c;
}

}  // namespace tests::relay_double
