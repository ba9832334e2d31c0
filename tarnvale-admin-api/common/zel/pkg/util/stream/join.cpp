/*
 * Copies bytes between two streams in both directions and bounds how many such joins the process
 * holds. Join runs one Pipe per direction, and each Pipe borrows a buffer from the shared pool.
 * JoinPlace counts held places and refusals in process-wide atomics, apart from Join itself, so a
 * caller takes a place and keeps it for as long as it should count.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tadmin::common::zel::pkg::util::stream {

namespace {

// Free buffers kept for the next joins; more are freed when given back.
constexpr std::size_t kKeptBuffers = 256;
constexpr std::size_t kReservedFiles = 256;
constexpr std::size_t kLeastJoins = 64;

class BufferPool {
 public:
  std::unique_ptr<std::byte[]> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Allocation happens after the lock is released, so other joins don't wait for it.
    return std::make_unique_for_overwrite<std::byte[]>(kJoinBuffer);
  }
  void Give(std::unique_ptr<std::byte[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKeptBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
};

BufferPool& Buffers() {
  // Never destroyed, so a buffer given back during process exit still finds its pool.
  static BufferPool& pool = *new BufferPool;
  return pool;
}

struct PooledBuffer {
  std::unique_ptr<std::byte[]> data = Buffers().Take();
  ~PooledBuffer() { Buffers().Give(std::move(data)); }
  std::span<std::byte> Span() { return {data.get(), kJoinBuffer}; }
};

boost::asio::awaitable<std::optional<std::string>> Pipe(std::shared_ptr<AsyncStream> from,
                                                        std::shared_ptr<AsyncStream> to) {
  std::optional<std::string> err;
  {
    // The inner scope gives the buffer back before the streams are closed.
    PooledBuffer buf;
    while (true) {
      auto n = co_await from->ReadSome(buf.Span());
      if (!n) {
        if (!n.error().IsEof()) err = n.error().What();
        break;
      }
      auto w = co_await to->Write(buf.Span().first(*n));
      if (!w) {
        err = w.error().What();
        break;
      }
    }
  }
  // Closing both ends the opposite Pipe too, which may then report the error that this close
  // caused.
  from->Close();
  to->Close();
  co_return err;
}

std::atomic<std::size_t> g_held{0};
std::atomic<uint64_t> g_refused{0};
std::mutex g_report_mu;
std::chrono::steady_clock::time_point g_last_report;
bool g_reported = false;

}  // namespace

boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> Join(
    std::shared_ptr<AsyncStream> a, std::shared_ptr<AsyncStream> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ab = Pipe(a, b);
  auto ba = Pipe(b, a);
  // Waits for both directions; Pipe returns stream errors as values, so one failing doesn't cancel
  // the other.
  auto [e1, e2] = co_await (std::move(ab) && std::move(ba));
  co_return std::pair{std::move(e1), std::move(e2)};
}

std::size_t JoinPlace::Limit() {
  static const std::size_t limit = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
    const std::size_t files = static_cast<std::size_t>(r.rlim_cur);
    // A limit of 1024 files gives (1024 - 256) / 2 = 384 places; 300 would give 22 and is raised
    // to 64.
    return std::max(kLeastJoins, files > kReservedFiles ? (files - kReservedFiles) / 2 : 0);
  }();
  return limit;
}

std::size_t JoinPlace::Held() { return g_held.load(); }

std::optional<JoinPlace> JoinPlace::Take() {
  const std::size_t limit = Limit();
  std::size_t held = g_held.load();
  do {
    if (held >= limit) {
      ++g_refused;
      return std::nullopt;
    }
  } while (!g_held.compare_exchange_weak(held, held + 1));
  return JoinPlace();
}

uint64_t JoinPlace::RefusalsToReport() {
  std::lock_guard lk(g_report_mu);
  const auto now = std::chrono::steady_clock::now();
  if (g_reported && now - g_last_report < std::chrono::seconds(kRefusalWindowSeconds)) return 0;
  const uint64_t n = g_refused.exchange(0);
  // An empty result doesn't start a new window, so the next refusal can be reported at once.
  if (n == 0) return 0;
  g_reported = true;
  g_last_report = now;
  return n;
}

JoinPlace::~JoinPlace() {
  // A moved-from place has held_ false, so the count drops once per place taken.
  if (held_) --g_held;
}

}  // namespace tadmin::common::zel::pkg::util::stream
