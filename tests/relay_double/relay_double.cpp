#include "tests/relay_double/relay_double.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"

namespace tests::relay_double {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace transport = tadmin::common::zel::pkg::transport;
using tadmin::common::zel::pkg::util::stream::AsyncStream;
using tadmin::common::zel::pkg::util::stream::TcpStream;
using TlsStream = transport::AsioStream<ssl::stream<asio::ip::tcp::socket>>;

namespace {

asio::awaitable<errors::Result<void>> ServerHandshake(TlsStream& s) {
  auto [ec] = co_await s.stream().async_handshake(ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::Fail("tls handshake: " + ec.message());
  co_return errors::Result<void>{};
}

}  // namespace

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

std::shared_ptr<AsyncStream> Connection::Control() const {
  std::lock_guard lock(mu_);
  return control_ ? control_ : stream_;
}

asio::awaitable<errors::Result<msg::Message>> Connection::Next() {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      if (next_ < received_.size()) co_return received_[next_++];
      if (closed_) co_return errors::Fail(end_);
      wait = changed_;
    }
    co_await wait->Wait();
  }
}

asio::awaitable<errors::Result<void>> Connection::Send(const msg::Message& m) {
  // Waits for the login exchange, so that a frame sent early neither
  // overtakes LoginResp nor misses the cipher.
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      if (ready_ || closed_) break;
      wait = changed_;
    }
    co_await wait->Wait();
  }
  auto control = Control();
  co_return co_await msg::WriteMsg(*control, m);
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
  auto finish = [&](errors::Error why) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      end_ = std::move(why);
    }
    notify();
  };

  if (handshake_) {
    auto shaken = co_await handshake_();
    if (!shaken) {
      stream_->Close();
      finish(shaken.error());
      co_return;
    }
  }

  msg::Login login;
  auto got = co_await msg::ReadMsgInto(*stream_, login);
  if (!got) {
    finish(got.error());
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
    co_await msg::WriteMsg(*stream_, refusal);
    stream_->Close();
    finish(errors::Eof());
    co_return;
  }
  if (opts.answer == LoginAnswer::kAccept) {
    std::string run_id = login.RunID.empty() ? opts.run_id : login.RunID;
    auto frame = msg::Pack(msg::LoginResp{opts.version, run_id, ""});
    std::string bytes = *frame + opts.after_login;
    auto sent = co_await SendRaw(std::move(bytes));
    if (sent && opts.encrypted) {
      auto cipher = transport::NewCryptoReadWriter(*stream_, opts.token);
      if (!cipher) {
        stream_->Close();
        finish(cipher.error());
        co_return;
      }
      std::shared_ptr<AsyncStream> control = std::move(*cipher);
      // An empty write sends the IV now, right behind LoginResp: a client
      // that reads past its LoginResp frame loses it.
      std::span<const std::byte> nothing;
      sent = co_await control->Write(nothing);
      std::lock_guard lock(mu_);
      control_ = std::move(control);
    }
    if (!sent) {
      stream_->Close();
      finish(sent.error());
      co_return;
    }
  }
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  notify();

  auto control = Control();
  while (true) {
    auto m = co_await msg::ReadMsg(*control);
    if (!m) {
      // A frame that does not decode ends the session, as on the real server.
      stream_->Close();
      finish(m.error());
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(*m));
    }
    notify();
  }
}

RelayDouble::RelayDouble(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      opts_(std::move(opts)),
      acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}),
      accepted_(std::make_shared<msg::DoneSignal>(ex)) {}

RelayDouble::~RelayDouble() { Stop(); }

std::uint16_t RelayDouble::Port() const { return acceptor_.local_endpoint().port(); }

std::expected<void, std::string> RelayDouble::Start() {
  if (opts_.tls && !tls_) {
    const auto& t = *opts_.tls;
    auto config = transport::NewServerTLSConfig(t.cert_file, t.key_file, t.ca_file);
    if (!config) return std::unexpected(config.error());
    auto ctx = transport::MakeServerContext(*config);
    if (!ctx) return std::unexpected(ctx.error());
    tls_ = std::make_shared<ssl::context>(ctx->release());
  }
  asio::co_spawn(ex_, AcceptLoop(), asio::detached);
  return {};
}

void RelayDouble::Stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& c : all_) c->Close();
}

asio::awaitable<void> RelayDouble::AcceptLoop() {
  while (true) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::shared_ptr<Connection> conn;
    if (tls_) {
      auto tls = std::make_shared<TlsStream>(ssl::stream<asio::ip::tcp::socket>(std::move(sock), *tls_));
      conn = std::make_shared<Connection>(tls);
      conn->handshake_ = [tls = tls.get()] { return ServerHandshake(*tls); };
    } else {
      conn = std::make_shared<Connection>(std::make_shared<TcpStream>(std::move(sock)));
    }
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
