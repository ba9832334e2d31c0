#include "tarnvale-vpn-server/internal/core/link_cstp.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "lib/async/contain.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/buffer_pool.h"
#include "tarnvale-vpn-server/internal/core/cstp_frame.h"
#include "tarnvale-vpn-server/internal/core/tun.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::RawConnection;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(pkg::utils::NowSec().time_since_epoch()).count();
}

void CloseStream(RawConnection& raw) {
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(*raw.tls).socket().close(ec);
}

// Frames out of the stream: first the bytes buffered behind the CONNECT,
// then reads of the stream, each under the read deadline.
class FrameReader {
 public:
  FrameReader(RawConnection& raw, std::chrono::seconds deadline) : raw_(raw), deadline_(deadline) {
    buf_.assign(raw.buffered.begin(), raw.buffered.end());
    raw.buffered.clear();
    end_ = buf_.size();
    if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
  }

  // Makes n bytes available at Data(); false when the stream failed.
  asio::awaitable<bool> Need(size_t n) {
    while (end_ - start_ < n) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (buf_.size() - end_ < kReadChunk / 2) buf_.resize(end_ + kReadChunk);
      // The stream's own timer carries the deadline: nothing received for
      // that long closes it. The writer sets no limit on its writes.
      boost::beast::get_lowest_layer(*raw_.tls).expires_after(deadline_);
      auto [ec, got] = co_await raw_.tls->async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      end_ += got;
    }
    co_return true;
  }
  const uint8_t* Data() const { return buf_.data() + start_; }
  void Consume(size_t n) { start_ += n; }
  // Drops n bytes, reading as far as needed.
  asio::awaitable<bool> Skip(size_t n) {
    while (n > 0) {
      size_t step = std::min(n, kReadChunk / 2);
      if (!co_await Need(step)) co_return false;
      Consume(step);
      n -= step;
    }
    co_return true;
  }

 private:
  static constexpr size_t kReadChunk = 32 * 1024;
  RawConnection& raw_;
  std::chrono::seconds deadline_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// Frame bytes for one packet from the device, in place in its buffer;
// false when it cannot be sent.
bool BuildFrame(const session::CmpEncoding* codec, Payload& p) {
  if (p.PType != 0) {
    p.Data.resize(kCstpHeaderSize);
    PutCstpHeader(p.Data.data(), 0, p.PType);
    return true;
  }
  const size_t len = p.Data.size();
  if (codec && static_cast<int64_t>(len) > config::Get().NoCompressLimit) {
    auto scratch = getByteFull();
    std::span<uint8_t> out(scratch.data() + kCstpHeaderSize, kCstpMaxPayload);
    auto n = codec->Compress(p.Data, out);
    const bool smaller = n && *n < len;
    if (smaller) {
      PutCstpHeader(scratch.data(), *n, kFrameCompressed);
      p.Data.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(kCstpHeaderSize + *n));
    }
    putByte(std::move(scratch));
    if (smaller) return true;
  }
  if (len > kCstpMaxPayload) return false;
  p.Data.insert(p.Data.begin(), kCstpHeaderSize, 0);
  PutCstpHeader(p.Data.data(), len, kFrameData);
  return true;
}

asio::awaitable<void> cstpWrite(std::shared_ptr<RawConnection> raw, std::shared_ptr<session::ConnSession> conn) {
  const session::CmpEncoding* codec;
  {
    std::lock_guard lock(conn->Sess->mux);
    codec = conn->CstpPickCmp;
  }
  while (true) {
    auto p = co_await conn->Receive(conn->PayloadOutCstp);
    if (!p) break;
    if (p->LType != LTypeIPData || !BuildFrame(codec, *p)) {
      putPayload(std::move(p));
      continue;
    }
    // One frame per write, so one frame per TLS record: clients read a
    // record as exactly one frame.
    boost::beast::get_lowest_layer(*raw->tls).expires_never();
    auto [ec, n] = co_await asio::async_write(*raw->tls, asio::buffer(p->Data), asio::as_tuple(asio::use_awaitable));
    putPayload(std::move(p));
    if (ec) break;
    (void)co_await conn->RateLimit(static_cast<int64_t>(n), false);
  }
  CloseStream(*raw);
  co_await conn->Close();
}

}  // namespace

asio::awaitable<void> LinkCstp(std::shared_ptr<RawConnection> raw, std::shared_ptr<session::ConnSession> conn) {
  int64_t dpd;
  const session::CmpEncoding* codec;
  {
    std::lock_guard lock(conn->Sess->mux);
    dpd = conn->CstpDpd;
    codec = conn->CstpPickCmp;
  }
  const int64_t idle = config::Get().IdleTimeout;
  const std::string token = conn->Sess->Token;
  asio::co_spawn(raw->tls->get_executor(), cstpWrite(raw, conn), tv::async::LogFailure("cstp: writer"));

  FrameReader in(*raw, std::chrono::seconds(dpd + 5));
  while (true) {
    if (!co_await in.Need(kCstpHeaderSize)) break;
    const size_t len = (size_t{in.Data()[4]} << 8) | in.Data()[5];
    const uint8_t type = in.Data()[6];
    in.Consume(kCstpHeaderSize);
    if (len > kCstpMaxPayload) {
      if (!co_await in.Skip(len)) break;
      continue;
    }
    if (!co_await in.Need(len)) break;
    (void)co_await conn->RateLimit(static_cast<int64_t>(kCstpHeaderSize + len), true);
    const uint8_t* body = in.Data();

    if (type == kFrameData || type == kFrameCompressed) {
      PayloadPtr p = getPayload();
      if (type == kFrameData) {
        std::memcpy(p->Data.data(), body, len);
        p->Data.resize(len);
      } else {
        if (!codec) {
          in.Consume(len);
          putPayload(std::move(p));
          continue;
        }
        auto scratch = getByteFull();
        auto n = codec->Uncompress(std::span<const uint8_t>(body, len), scratch);
        const bool ok = n && *n <= kCstpMaxPayload;
        if (ok) {
          std::memcpy(p->Data.data(), scratch.data(), *n);
          p->Data.resize(*n);
        }
        putByte(std::move(scratch));
        if (!ok) {
          in.Consume(len);
          putPayload(std::move(p));
          continue;
        }
      }
      in.Consume(len);
      if (co_await payloadIn(*conn, std::move(p))) break;
      conn->LastDataTime.store(NowUnix());
      continue;
    }
    in.Consume(len);
    if (type == kFrameDpdRequest) {
      PayloadPtr p = getPayload();
      p->PType = kFrameDpdResponse;
      p->Data.resize(0);
      if (!co_await conn->Send(conn->PayloadOutCstp, std::move(p))) break;
    } else if (type == kFrameDisconnect) {
      {
        std::lock_guard lock(conn->Sess->mux);
        conn->UserLogoutCode = 2;
      }
      co_await session::CloseSess(token, 2);
      break;
    } else if (type == kFrameKeepalive) {
      if (idle > 0 && conn->LastDataTime.load() < NowUnix() - idle) {
        co_await session::CloseSess(token, 6);
        break;
      }
    }
  }
  CloseStream(*raw);
  co_await conn->Close();
}

}  // namespace tvpn::internal::core
