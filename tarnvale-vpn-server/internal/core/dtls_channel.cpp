/*
 * Carries the traffic of one DTLS channel with two coroutines sharing the link, the connection and
 * its DtlsSession. LinkDtls reads records, strips the leading type byte and hands packets to
 * payload_in; dtlsWrite takes payloads from PayloadOutDtls, adds the type byte and writes them.
 * Answers to probes pass from the reader to the writer through that same queue. Whichever loop
 * ends first closes the link and the session, and the other watches the session's CloseChan.
 */
#include "tarnvale-vpn-server/internal/core/dtls_channel.h"

#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async/contain.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/buffer_pool.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace tvpn::internal::core {
namespace asio = boost::asio;
using session::ConnSession;
using session::DtlsSession;

namespace {

constexpr uint8_t kData = 0x00;
constexpr uint8_t kDpdRequest = 0x03;
constexpr uint8_t kDpdResponse = 0x04;
constexpr uint8_t kDisconnect = 0x05;
constexpr uint8_t kCompressed = 0x08;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(pkg::utils::NowSec().time_since_epoch()).count();
}

asio::awaitable<void> dtlsWrite(std::shared_ptr<DtlsLink> link, std::shared_ptr<DtlsSession> dsess,
                                std::shared_ptr<ConnSession> conn) {
  const int64_t min_compress = config::Get().NoCompressLimit;
  for (;;) {
    PayloadPtr p = co_await conn->Receive(conn->PayloadOutDtls, &dsess->CloseChan);
    if (!p) break;
    if (p->LType != LTypeIPData) {
      putPayload(std::move(p));
      continue;
    }
    std::expected<void, std::string> sent;
    std::size_t n = 0;
    if (p->PType == kDpdResponse) {
      // The answer is the client's probe sent back whole, with only its type changed from 3 to 4.
      if (!p->Data.empty()) p->Data[0] = kDpdResponse;
      n = p->Data.size();
      sent = link->Write(p->Data);
    } else {
      const std::size_t len = p->Data.size();
      bool done = false;
      if (conn->DtlsPickCmp && static_cast<int64_t>(len) > min_compress) {
        std::vector<uint8_t> scratch = getByteFull();
        // Compressing from offset 1 leaves the first byte for the type, so the record goes out in
        // one write.
        auto c = conn->DtlsPickCmp->Compress(p->Data, std::span<uint8_t>(scratch).subspan(1));
        // Used only when it shrinks the packet: 1000 bytes compressed to 600 go out as 601.
        // Otherwise, or if compression fails, the packet is sent plain below.
        if (c && *c < len) {
          scratch[0] = kCompressed;
          n = *c + 1;
          sent = link->Write(std::span<const uint8_t>(scratch.data(), n));
          done = true;
        }
        putByte(std::move(scratch));
      }
      if (!done) {
        if (len >= BufferSize) {  // no room for the type byte
          putPayload(std::move(p));
          continue;
        }
        p->Data.insert(p->Data.begin(), kData);
        n = p->Data.size();
        sent = link->Write(p->Data);
      }
    }
    // p is given up here whether or not the write worked; n was kept for the rate limit.
    putPayload(std::move(p));
    if (!sent) break;
    (void)co_await conn->RateLimit(static_cast<int64_t>(n), false);
  }
  // Both loops end with these two calls, so either may come second.
  link->Close();
  dsess->Close();
  // What is still queued was meant for this channel; a later one must not
  // start with stale packets and answers.
  while (conn->PayloadOutDtls.try_receive([](boost::system::error_code, PayloadPtr p) { putPayload(std::move(p)); })) {
  }
}

}  // namespace

asio::awaitable<void> LinkDtls(std::shared_ptr<DtlsLink> link, std::shared_ptr<ConnSession> conn,
                               PayloadInFn payload_in) {
  auto dsess = conn->NewDtlsConn();
  if (!dsess) {
    link->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, dtlsWrite(link, dsess, conn), tv::async::LogFailure("dtls: writer"));
  int64_t dpd = 0;
  {
    // The value is copied out so that the lock is not held across a co_await.
    std::lock_guard lock(conn->Sess->mux);
    dpd = conn->CstpDpd;
  }
  // Five seconds of slack over the probe interval: with CstpDpd at 30, each read gets 35 seconds.
  const auto timeout = std::chrono::seconds(dpd + 5);

  while (!dsess->CloseChan.IsClosed() && !conn->IsClosed()) {
    PayloadPtr p = getPayload();
    auto got = co_await link->Read(p->Data, timeout);
    if (!got) {
      putPayload(std::move(p));
      break;
    }
    const std::size_t n = *got;
    (void)co_await conn->RateLimit(static_cast<int64_t>(n), true);
    // An empty record has no type byte, and n - 1 below would wrap around.
    if (n == 0) {
      putPayload(std::move(p));
      continue;
    }
    const uint8_t type = p->Data[0];
    if (type == kCompressed) {
      if (!conn->DtlsPickCmp) {
        putPayload(std::move(p));
        continue;
      }
      std::vector<uint8_t> scratch = getByteFull();
      // Unpacked into a second buffer and copied back, as the input lies in p. A packet that fails
      // to unpack is dropped and the channel goes on.
      auto u = conn->DtlsPickCmp->Uncompress(std::span<const uint8_t>(p->Data.data() + 1, n - 1), scratch);
      if (!u) {
        putByte(std::move(scratch));
        putPayload(std::move(p));
        continue;
      }
      std::memcpy(p->Data.data(), scratch.data(), *u);
      p->Data.resize(*u);
      putByte(std::move(scratch));
    } else if (type == kData) {
      // The ranges overlap, hence memmove: a 1001-byte record becomes a 1000-byte packet at the
      // start of the buffer.
      std::memmove(p->Data.data(), p->Data.data() + 1, n - 1);
      p->Data.resize(n - 1);
    } else if (type == kDpdRequest) {
      p->PType = kDpdResponse;
      // Cut to the received length, so the answer is as long as the probe.
      p->Data.resize(n);
      (void)co_await conn->Send(conn->PayloadOutDtls, std::move(p), &dsess->CloseChan);
      continue;
    } else if (type == kDisconnect) {
      putPayload(std::move(p));
      {
        std::lock_guard lock(conn->Sess->mux);
        // Set only for the client's own disconnect; a failed read leaves the code as it was.
        conn->UserLogoutCode = 2;
      }
      break;
    } else {  // DPD answers, keepalives and unknown types
      putPayload(std::move(p));
      continue;
    }
    p->PType = 0;
    if (co_await payload_in(*conn, std::move(p))) break;
    // Reached only by data packets that payload_in took without ending the channel; probes and
    // keepalives do not refresh the time.
    conn->LastDataTime.store(UnixNow());
  }
  link->Close();
  dsess->Close();
}

}  // namespace tvpn::internal::core
