/*
 * Gives each VPN connection its own kernel TUN device and moves packets between the device and the
 * connection's queues. Client packets enter through payloadIn, which checks them and queues them
 * for tunWrite; packets read by tunRead leave through payloadOut, over DTLS when there is such a
 * session and otherwise over CSTP. LinkTun sets the device up before it starts the two tasks.
 * Buffers come from a pool and have one owner at a time, so whoever ends a packet's journey hands
 * its buffer back. payloadIn and payloadOut return true when the caller should stop, not when a
 * packet was dropped.
 */
#include "tarnvale-vpn-server/internal/core/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/async/worker_pool.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/acl.h"
#include "tarnvale-vpn-server/internal/core/buffer_pool.h"
#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;

PacketSink& AuditSink() {
  static PacketSink sink;
  return sink;
}

// The device and its descriptor; both tasks run on one strand, so closing
// from either never races a pending read or write.
struct TunDevice {
  explicit TunDevice(asio::any_io_executor ex, int fd) : sd(ex, fd) {}
  // Both tasks call this as they end; the error code overload keeps a second close from throwing.
  // Closing aborts the other task's pending read or write, which then ends too.
  void Close() {
    boost::system::error_code ec;
    sd.close(ec);
  }
  asio::posix::stream_descriptor sd;
  std::string name;
};

std::expected<int, std::string> OpenTun(std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", std::strerror(errno)));
  // The name is left empty, so the kernel picks one and writes it back into ifr.
  ifreq ifr{};
  // Without the packet information prefix, each read or write is one bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("create tun device: {}", std::strerror(e)));
  }
  name = ifr.ifr_name;
  return fd;
}

void putPayloadInBefore(ConnSession& conn, PayloadPtr p) {
  auto& sink = AuditSink();
  if (config::Get().AccessAuditEnable && sink) {
    // The bytes go on; the audit hands them back through ReleaseAudited.
    sink(conn.AccountId, std::move(p->Data));
  }
  putPayload(std::move(p));
}

asio::awaitable<void> tunWrite(std::shared_ptr<ConnSession> conn, std::shared_ptr<TunDevice> dev) {
  while (true) {
    auto p = co_await conn->Receive(conn->PayloadIn);
    if (!p) break;
    // The device takes one whole packet per write, so there is no remainder to loop over.
    auto [ec, n] = co_await dev->sd.async_write_some(asio::buffer(p->Data), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      putPayload(std::move(p));
      break;
    }
    putPayloadInBefore(*conn, std::move(p));
  }
  co_await conn->Close();
  dev->Close();
}

asio::awaitable<void> tunRead(std::shared_ptr<ConnSession> conn, std::shared_ptr<TunDevice> dev) {
  while (true) {
    // A new buffer for each read, as payloadOut takes the previous one. Its size bounds the read
    // and is then cut to the packet's length.
    PayloadPtr p = getPayload();
    auto [ec, n] = co_await dev->sd.async_read_some(asio::buffer(p->Data), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      putPayload(std::move(p));
      break;
    }
    p->Data.resize(n);
    if (co_await payloadOut(*conn, std::move(p))) break;
  }
  dev->Close();
}

// The source address must be the tunnel's own: nothing else of the pool or
// outside it may be sent through this tunnel.
bool FromTunnelAddress(const ConnSession& conn, const std::vector<uint8_t>& d) {
  // The length check also keeps the address bytes below in range; IPv6 is refused here.
  if (d.size() < 20 || (d[0] >> 4) != 4) return false;
  // Network order to a host number: bytes 10, 1, 2, 3 give 0x0A010203.
  const uint32_t src = (uint32_t{d[12]} << 24) | (uint32_t{d[13]} << 16) | (uint32_t{d[14]} << 8) | d[15];
  return src == conn.IpAddr;
}

}  // namespace

// The sink is shared by all tunnels and read without a lock, so set it before the first one runs.
void SetAuditSink(PacketSink sink) { AuditSink() = std::move(sink); }

void ReleaseAudited(std::vector<uint8_t> packet) {
  auto p = std::make_unique<Payload>();
  p->Data = std::move(packet);
  putPayload(std::move(p));
}

asio::awaitable<std::expected<void, std::string>> LinkTun(std::shared_ptr<ConnSession> conn) {
  std::string name;
  auto fd = OpenTun(name);
  if (!fd) co_return std::unexpected(fd.error());
  // A strand of its own on the I/O threads, apart from the TLS stream's.
  auto& io = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
  asio::any_io_executor ex = asio::make_strand(io.get_executor());
  // From here the device owns the descriptor, and later failures close it through dev.
  auto dev = std::make_shared<TunDevice>(ex, *fd);
  dev->name = name;
  conn->SetIfName(name);

  int64_t mtu;
  {
    // Held just for the read, so the lock is not kept across a co_await.
    std::lock_guard lock(conn->Sess->mux);
    mtu = conn->Mtu;
  }
  std::vector<std::string> cmds = {
      fmt::format("ip link set dev {} up mtu {} multicast off", name, mtu),
      fmt::format("ip addr add dev {} local {} peer {}/32", name, config::Get().Ipv4Gateway, conn->IpText()),
  };
  auto setup = [cmds] { return pkg::utils::ExecCmd(cmds); };
  // The commands block, so they run on the pool and not on the I/O thread.
  auto ok = co_await tv::async::BlockingPool().RunBlocking(setup);
  if (!ok) {
    tv::plog::Println(ok.error());
    dev->Close();
    co_return std::unexpected(ok.error());
  }
  std::vector<std::string> v6 = {fmt::format("sysctl -w net.ipv6.conf.{}.disable_ipv6=1", name)};
  // The result is ignored: the tunnel comes up even if this setting fails.
  auto no_v6 = [v6] { (void)pkg::utils::RunCommand({"sh", "-c", v6[0]}); };
  co_await tv::async::BlockingPool().RunBlocking(no_v6);

  asio::co_spawn(ex, tunRead(conn, dev), tv::async::LogFailure("tun: reader"));
  asio::co_spawn(ex, tunWrite(conn, dev), tv::async::LogFailure("tun: writer"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<bool> payloadIn(ConnSession& conn, PayloadPtr p) {
  if (p->LType == LTypeIPData && p->PType == 0) {
    // A refused packet is dropped and the tunnel goes on; without a policy only the source address
    // is checked.
    if (!FromTunnelAddress(conn, p->Data) || (conn.Policy && !aclCheck(*conn.Policy, p->Data))) {
      putPayload(std::move(p));
      co_return false;
    }
  }
  co_return !co_await conn.Send(conn.PayloadIn, std::move(p));
}

asio::awaitable<bool> payloadOut(ConnSession& conn, PayloadPtr p) {
  // dtls is held through the wait because Send gets the address of its CloseChan.
  if (auto dtls = conn.GetDtlsSession()) {
    // A sender waiting for room drops its packet when the DTLS channel ends.
    (void)co_await conn.Send(conn.PayloadOutDtls, std::move(p), &dtls->CloseChan);
    // False even if the packet was dropped: losing DTLS does not end the tunnel, and later packets
    // can take CSTP.
    co_return false;
  }
  co_return !co_await conn.Send(conn.PayloadOutCstp, std::move(p));
}

}  // namespace tvpn::internal::core
