/*
 * Turns IPv4 packets into access records in two stages joined by a bounded channel. A packet
 * enters through AuditPacket, is wrapped so that its buffer can be handed back, and is examined by
 * logAudit on a worker thread, which builds a binary key and asks the shared dedup table whether
 * that key was seen recently. New records go through the channel to the RunWriter coroutine, which
 * gathers them and runs the insert on the blocking pool. SaveAccessLog must run first, since
 * AuditPacket discards packets until it has published the audit.
 */
#include "tarnvale-vpn-server/internal/core/audit.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/async/pools.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/audit_dedup.h"
#include "tarnvale-vpn-server/internal/core/audit_parsers.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using RecordQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, model::AccessLog)>;

// Layout: source at 0, destination at 16, port at 32, kind at 34, digest at 35, so 16 + 16 + 2 + 1
// + 16 = 51.
constexpr size_t kKeySize = 51;
// PSH is 0x08 and ACK is 0x10; the test is for equality, so a segment that also carries FIN does
// not match.
constexpr uint8_t kTcpPshAck = 0x18;
using Key = std::array<uint8_t, kKeySize>;

// IPv4 in the 16-byte form: ten zero bytes, 0xFF 0xFF, the address.
void PutMapped(Key& key, size_t at, std::span<const uint8_t> v4) {
  // The ten bytes before these are not written, so the caller must pass a zeroed key.
  key[at + 10] = 0xFF;
  key[at + 11] = 0xFF;
  std::copy(v4.begin(), v4.end(), key.begin() + at + 12);
}

// MD5 yields 16 bytes, filling offsets 35 to 50 exactly; a longer digest would run past the key.
void PutDigest(Key& key, std::string_view info) {
  unsigned int n = 0;
  EVP_Digest(info.data(), info.size(), key.data() + 35, &n, EVP_md5(), nullptr);
}

std::string Dotted(std::span<const uint8_t> a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// The length is explicit because keys contain zero bytes. The view borrows the key and must not
// outlive it.
std::string_view AsText(const Key& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

}  // namespace

struct AccessAudit::Impl {
  // The other members are built from `options`, not from the moved-out `o`, so `options` has to
  // stay declared first.
  Impl(asio::any_io_executor ex, AuditOptions o)
      : options(std::move(o)),
        dedup(options.interval_seconds),
        records(ex, options.record_queue),
        timer(ex),
        pool(options.workers, options.job_queue) {
    if (!options.clock) options.clock = [] { return pkg::utils::NowSec(); };
    if (!options.insert) {
      options.insert = [](const std::vector<model::AccessLog>& logs) { (void)model::AddAccessLogBatch(logs); };
    }
  }

  AuditOptions options;
  AuditDedup dedup;
  RecordQueue records;
  asio::steady_timer timer;
  tv::async::WorkerPool pool;  // last: its threads stop before the rest goes
};

AccessAudit::AccessAudit(asio::any_io_executor executor, AuditOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
AccessAudit::~AccessAudit() = default;

namespace {

// A packet in the audit's hands: its buffer goes back when the job goes,
// examined or dropped from a full queue.
class HeldPacket {
 public:
  using Release = std::function<void(std::vector<uint8_t>)>;
  HeldPacket(std::vector<uint8_t> bytes, const Release& release) : bytes_(std::move(bytes)), release_(&release) {}
  // The source loses its release pointer, so a buffer is given back once however often the job is
  // moved.
  HeldPacket(HeldPacket&& o) noexcept : bytes_(std::move(o.bytes_)), release_(std::exchange(o.release_, nullptr)) {}
  HeldPacket& operator=(HeldPacket&&) = delete;
  ~HeldPacket() {
    if (release_ && *release_) (*release_)(std::move(bytes_));
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  // Borrowed from the audit's options, which must therefore outlive every job.
  const Release* release_;
};

}  // namespace

bool AccessAudit::Add(std::string account_id, std::vector<uint8_t> packet) {
  HeldPacket held(std::move(packet), impl_->options.release);
  return impl_->pool.TrySubmit([this, account = std::move(account_id), held = std::move(held)] {
    // Exceptions stop here, so a packet that fails to parse costs only its own record.
    try {
      if (auto rec = logAudit(account, held.bytes())) impl_->records.try_send(boost::system::error_code{}, std::move(*rec));
    } catch (const std::exception& e) {
      fmt::print("logAudit is panic: {}\n", e.what());
    } catch (...) {
      fmt::print("logAudit is panic: unknown failure\n");
    }
  });
}

bool MayRecord(std::span<const uint8_t> packet) {
  // Version 4 and the whole fixed header, for the addresses.
  if (packet.size() < 20 || packet[0] >> 4 != 4) return false;
  const uint8_t protocol = packet[9];
  if (protocol != 6 && protocol != 17) return false;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const size_t header_len = size_t{static_cast<uint8_t>(packet[0] & 0x0F)} * 4;
  // The size comparison comes first because the unsigned subtraction would otherwise wrap. Four
  // bytes cover both ports.
  if (header_len > packet.size() || packet.size() - header_len < 4) return false;
  // TCP: only segments that carry data and nothing but PSH and ACK.
  return protocol == 17 || (packet.size() - header_len >= 14 && packet[header_len + 13] == kTcpPshAck);
}

std::optional<model::AccessLog> AccessAudit::logAudit(std::string_view account_id, std::span<const uint8_t> packet) {
  // Also guards the indexing below, which does no bounds checks of its own.
  if (!MayRecord(packet)) return std::nullopt;
  const uint8_t protocol = packet[9];
  uint8_t kind = protocol == 6 ? AccessTcp : AccessUdp;
  const size_t header_len = size_t{static_cast<uint8_t>(packet[0] & 0x0F)} * 4;
  const auto transport = packet.subspan(header_len);
  const auto src = packet.subspan(12, 4), dst = packet.subspan(16, 4);
  // Network byte order: bytes 0x01 0xBB give 1 * 256 + 187 = 443.
  const uint16_t dst_port = static_cast<uint16_t>(transport[2] << 8 | transport[3]);

  // Zeroing also fixes the digest bytes for records without info, so equal destinations give equal
  // keys. The account is not part of the key.
  Key key{};
  PutMapped(key, 0, src);
  PutMapped(key, 16, dst);
  key[32] = transport[2];
  key[33] = transport[3];
  key[34] = kind;
  const auto now_tp = impl_->options.clock();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_tp.time_since_epoch()).count();

  std::string info;
  if (kind == AccessTcp) {
    auto r = onTCP(transport);
    if (r.kind != AccessTcp) {
      // Later segments of this connection must not read as plain TCP.
      impl_->dedup.Store(AsText(key), now);
      kind = r.kind;
      key[34] = kind;
      info = std::move(r.info);
      // Different info on the same address and port gives a different key, and so a record of its
      // own.
      if (!info.empty()) PutDigest(key, info);
    }
  }
  if (impl_->dedup.Recent(AsText(key), now)) return std::nullopt;
  impl_->dedup.Store(AsText(key), now);

  model::AccessLog rec;
  rec.AccountId = std::string(account_id);
  rec.Protocol = protocol;
  rec.SrcIp = Dotted(src);
  rec.DstIp = Dotted(dst);
  rec.DstPort = dst_port;
  rec.AccessProto = kind;
  rec.Info = std::move(info);
  rec.CreateTime = tv::record::Time{
      std::chrono::duration_cast<std::chrono::milliseconds>(now_tp.time_since_epoch()).count()};
  return rec;
}

asio::awaitable<void> AccessAudit::RunWriter() {
  using namespace asio::experimental::awaitable_operators;
  const auto& o = impl_->options;
  std::vector<model::AccessLog> logs;
  for (;;) {
    // Rearmed on every turn, so the quiet spell is measured from the latest record.
    impl_->timer.expires_after(o.quiet_flush);
    auto record = impl_->records.async_receive(asio::use_awaitable);
    auto quiet = impl_->timer.async_wait(asio::use_awaitable);
    auto got = co_await (std::move(record) || std::move(quiet));
    if (got.index() == 0) {
      logs.push_back(std::move(std::get<0>(got)));
      // With a batch of 100, records 1 to 99 loop back and the 100th falls through to the insert;
      // a quiet spell after 30 sends those 30.
      if (logs.size() < o.batch) continue;
    }
    if (logs.empty()) continue;
    std::vector<model::AccessLog> batch;
    batch.swap(logs);
    // References only: g++ 12 mishandles a coroutine argument that owns memory.
    auto job = [&o, &batch] { o.insert(batch); };
    // The coroutine frame keeps `batch` alive until the job ends. Meanwhile new records wait in
    // the channel.
    co_await tv::async::StorePool().RunBlocking(job);
  }
}

namespace {
std::atomic<AccessAudit*> processAudit{nullptr};
}

void SaveAccessLog(asio::io_context& io, std::function<void(std::vector<uint8_t>)> release) {
  AuditOptions o;
  o.release = std::move(release);
  o.interval_seconds = config::Get().AuditCacheInterval;
  // Lives as long as the process.
  auto* audit = new AccessAudit(io.get_executor(), std::move(o));
  // Published only once fully constructed; the acquire load in AuditPacket relies on that.
  processAudit.store(audit);
  asio::co_spawn(io, audit->RunWriter(), tv::async::LogFailure("audit: writer"));
}

void AuditPacket(std::string_view account_id, std::vector<uint8_t> packet) {
  if (auto* audit = processAudit.load(std::memory_order_acquire)) audit->Add(std::string(account_id), std::move(packet));
}

}  // namespace tvpn::internal::core
