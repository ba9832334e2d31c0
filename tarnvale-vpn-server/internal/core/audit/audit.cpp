#include "tarnvale-vpn-server/internal/core/audit/audit.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/async/worker_pool.h"
#include "lib/model/collections.h"
#include "lib/mongo/record_queue.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/audit/audit_dedup.h"
#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"
#include "tarnvale-vpn-server/internal/model/record_queue.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
// Records from the workers; an empty one is the writer's timer ringing.
using RecordQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<tv::model::AccessLog>)>;

constexpr uint8_t kTcpPshAck = 0x18;

// IPv4 in the 16-byte form: ten zero bytes, 0xFF 0xFF, the address.
void PutMapped(AuditKey& key, size_t at, std::span<const uint8_t> v4) {
  key[at + 10] = 0xFF;
  key[at + 11] = 0xFF;
  std::copy(v4.begin(), v4.end(), key.begin() + at + 12);
}

void PutDigest(AuditKey& key, std::string_view info) {
  unsigned int n = 0;
  EVP_Digest(info.data(), info.size(), key.data() + 35, &n, EVP_md5(), nullptr);
}

std::string Dotted(std::span<const uint8_t> a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string_view AsText(const AuditKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<AuditFields> ReadAuditFields(std::span<const uint8_t> packet) {
  // Version 4 and the whole fixed header, for the addresses.
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  const uint8_t protocol = packet[9];
  if (protocol != 6 && protocol != 17) return std::nullopt;
  const size_t header_len = size_t{static_cast<uint8_t>(packet[0] & 0x0F)} * 4;
  if (header_len > packet.size() || packet.size() - header_len < 4) return std::nullopt;
  const auto transport = packet.subspan(header_len);
  // TCP: only segments that carry data and nothing but PSH and ACK.
  if (protocol == 6 && (transport.size() < 14 || transport[13] != kTcpPshAck)) return std::nullopt;
  AuditFields f;
  f.src = packet.subspan(12, 4);
  f.dst = packet.subspan(16, 4);
  f.transport = transport;
  f.protocol = protocol;
  f.kind = protocol == 6 ? AccessTcp : AccessUdp;
  f.port = static_cast<uint16_t>(transport[2] << 8 | transport[3]);
  return f;
}

bool MayRecord(std::span<const uint8_t> packet) { return ReadAuditFields(packet).has_value(); }

AuditKey PlainKey(const AuditFields& f) {
  AuditKey key{};
  PutMapped(key, 0, f.src);
  PutMapped(key, 16, f.dst);
  key[32] = static_cast<uint8_t>(f.port >> 8);
  key[33] = static_cast<uint8_t>(f.port);
  key[34] = f.kind;
  return key;
}

std::optional<AuditKey> KeyOf(const tv::model::AccessLog& record) {
  std::array<uint8_t, 4> src{}, dst{};
  if (inet_pton(AF_INET, record.SrcIp.c_str(), src.data()) != 1 ||
      inet_pton(AF_INET, record.DstIp.c_str(), dst.data()) != 1)
    return std::nullopt;
  AuditKey key{};
  PutMapped(key, 0, src);
  PutMapped(key, 16, dst);
  key[32] = static_cast<uint8_t>(record.DstPort >> 8);
  key[33] = static_cast<uint8_t>(record.DstPort);
  key[34] = record.AccessProto;
  if (!record.Info.empty()) PutDigest(key, record.Info);
  return key;
}

struct AccessAudit::Impl {
  Impl(asio::any_io_executor ex, AuditOptions o)
      : options(std::move(o)),
        dedup(options.interval_seconds),
        records(ex, options.record_queue),
        timer(ex),
        pool(options.workers, options.job_queue) {
    if (!options.clock) options.clock = [] { return pkg::utils::NowSec(); };
    if (!options.insert)
      options.insert = [](std::vector<tv::model::AccessLog> logs) { model::HandAccessLogs(std::move(logs)); };
  }

  AuditOptions options;
  AuditDedup dedup;
  RecordQueue records;
  asio::steady_timer timer;
  std::atomic<size_t> queued{0};  // packets handed over and not yet examined
  std::atomic<uint64_t> batches{0}, packets{0}, examined{0};
  std::atomic<uint64_t> forgotten{0};
  tv::async::WorkerPool pool;     // last: its threads stop before the rest goes
};

AccessAudit::AccessAudit(asio::any_io_executor executor, AuditOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {}

AccessAudit::~AccessAudit() = default;

int64_t AccessAudit::Now() const { return UnixSeconds(impl_->options.clock()); }

int64_t AccessAudit::interval() const { return impl_->options.interval_seconds; }

std::optional<int64_t> AccessAudit::RecordedAt(const AuditKey& key, int64_t now) {
  return impl_->dedup.RecordedAt(AsText(key), now);
}

void AccessAudit::Forget(const tv::model::AccessLog& record) {
  auto key = KeyOf(record);
  if (!key) return;
  impl_->dedup.Forget(AsText(*key), record.CreateTime.ms / 1000);
  impl_->forgotten.fetch_add(1);
}

uint64_t AccessAudit::forgotten() const { return impl_->forgotten.load(std::memory_order_relaxed); }

bool AccessAudit::AddBatch(AuditBatch batch) {
  const size_t n = batch.size();
  if (n == 0) return true;
  auto& queued = impl_->queued;
  if (queued.fetch_add(n) + n > impl_->options.job_queue) {
    queued.fetch_sub(n);
    return false;
  }
  impl_->batches.fetch_add(1);
  impl_->packets.fetch_add(n);
  const bool taken = impl_->pool.TrySubmit([this, n, batch = std::move(batch)] {
    for (size_t i = 0; i < n; ++i) {
      try {
        if (auto rec = logAudit(batch.account_id, batch.packet(i))) {
          // A full queue drops the record: its key goes with it.
          tv::model::AccessLog copy = *rec;
          if (!impl_->records.try_send(boost::system::error_code{}, std::move(rec))) Forget(copy);
        }
      } catch (const std::exception& e) {
        fmt::print("logAudit is panic: {}\n", e.what());
      } catch (...) {
        fmt::print("logAudit is panic: unknown failure\n");
      }
    }
    impl_->examined.fetch_add(n);
    impl_->queued.fetch_sub(n);
  });
  if (!taken) {
    queued.fetch_sub(n);
    impl_->batches.fetch_sub(1);
    impl_->packets.fetch_sub(n);
  }
  return taken;
}

AccessAudit::Counts AccessAudit::counts() const {
  return {impl_->batches.load(), impl_->packets.load(), impl_->examined.load()};
}

std::optional<tv::model::AccessLog> AccessAudit::logAudit(std::string_view account_id,
                                                          std::span<const uint8_t> packet) {
  const auto f = ReadAuditFields(packet);
  if (!f) return std::nullopt;
  uint8_t kind = f->kind;
  AuditKey key = PlainKey(*f);
  const auto now_tp = impl_->options.clock();
  const int64_t now = UnixSeconds(now_tp);

  std::string info;
  if (kind == AccessTcp) {
    auto r = onTCP(f->transport);
    if (r.kind != AccessTcp) {
      // Later segments of this connection must not read as plain TCP.
      impl_->dedup.Store(AsText(key), now);
      kind = r.kind;
      key[34] = kind;
      info = std::move(r.info);
      if (!info.empty()) PutDigest(key, info);
    }
  }
  if (impl_->dedup.Recent(AsText(key), now)) return std::nullopt;
  impl_->dedup.Store(AsText(key), now);

  tv::model::AccessLog rec;
  rec.AccountId = std::string(account_id);
  rec.Protocol = f->protocol;
  rec.SrcIp = Dotted(f->src);
  rec.DstIp = Dotted(f->dst);
  rec.DstPort = f->port;
  rec.AccessProto = kind;
  rec.Info = std::move(info);
  rec.CreateTime = tv::record::Time{
      std::chrono::duration_cast<std::chrono::milliseconds>(now_tp.time_since_epoch()).count()};
  return rec;
}

// The writer only ever waits for the queue, and no wait of it is given up:
// a record taken from the queue always reaches a batch (a wait raced against
// a timer loses the record it took when both end together, and a cancelled
// wait leaves the channel refusing try_send until the next one). The timer
// rings through the same queue, at the end of a quiet spell or of the
// batch's longest hold, whichever comes first.
asio::awaitable<void> AccessAudit::RunWriter() {
  using Clock = std::chrono::steady_clock;
  const auto& o = impl_->options;
  auto& records = impl_->records;
  auto& timer = impl_->timer;
  const auto ring = [&records](boost::system::error_code ec) {
    // Refused by a full queue: the records in it arm the timer again.
    if (!ec) (void)records.try_send(boost::system::error_code{}, std::nullopt);
  };
  std::vector<tv::model::AccessLog> logs;
  Clock::time_point first{}, last{};
  for (;;) {
    auto rec = co_await records.async_receive(asio::use_awaitable);
    const auto now = Clock::now();
    if (rec) {
      if (logs.empty()) first = now;
      logs.push_back(std::move(*rec));
      last = now;
      if (logs.size() < o.batch) {
        timer.expires_at(std::min(last + o.quiet_flush, first + o.longest_hold));
        timer.async_wait(ring);
        continue;
      }
      timer.cancel();
    } else if (logs.empty()) {
      continue;
    } else if (now - last < o.quiet_flush && now - first < o.longest_hold) {
      // Rang for a spell that a later record ended; the timer is armed again.
      continue;
    }
    std::vector<tv::model::AccessLog> batch;
    batch.swap(logs);
    o.insert(std::move(batch));
  }
}

namespace {
std::atomic<AccessAudit*> processAudit{nullptr};
}

void SaveAccessLog(asio::io_context& io) {
  AuditOptions o;
  o.interval_seconds = config::Get().AuditCacheInterval;
  // Lives as long as the process.
  auto* audit = new AccessAudit(io.get_executor(), std::move(o));
  processAudit.store(audit);
  tv::mongo::Records().OnGivenUp(tv::model::AccessLogTableName, [audit](const tv::mongo::Doc& doc) {
    audit->Forget(tv::record::FromBson<tv::model::AccessLog>(doc.get()));
  });
  asio::co_spawn(io, audit->RunWriter(), tv::async::LogFailure("audit: writer"));
}

AccessAudit* ProcessAudit() { return processAudit.load(std::memory_order_acquire); }

}  // namespace tvpn::internal::core
