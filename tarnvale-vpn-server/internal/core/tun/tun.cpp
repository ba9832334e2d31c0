/*
 * Creates and configures a tunnel's network device and holds two small per-tunnel helpers, the
 * source address check and the audit factory. OpenTunDevice has OpenTun make the device, records
 * the name on the connection, then runs the address commands on the command pool, since they
 * block. The descriptor passes to the caller only on success; until then each error path closes
 * it.
 */
#include "tarnvale-vpn-server/internal/core/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/async/pools.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/audit/audit_tunnel.h"
#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;

std::expected<int, std::string> OpenTun(std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", std::strerror(errno)));
  ifreq ifr{};
  // Every packet comes and goes behind a virtio-net header, so that the
  // kernel may hand over and take TCP segments of up to 64 KiB.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("create tun device: {}", std::strerror(e)));
  }
  // Without the offloads the header still comes, with every packet alone.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0);
  // The request went in with an empty name, so the kernel chose one and wrote it back into ifr.
  name = ifr.ifr_name;
  return fd;
}

}  // namespace

std::unique_ptr<TunnelAudit> OpenTunnelAudit(const std::string& account_id) {
  // Null both when the setting is off and when ProcessAudit gives nothing, so callers test only
  // the returned pointer.
  auto* audit = config::Get().AccessAuditEnable ? ProcessAudit() : nullptr;
  return audit ? std::make_unique<TunnelAudit>(*audit, account_id) : nullptr;
}

bool FromTunnelAddress(uint32_t ip, std::span<const uint8_t> d) {
  if (d.size() < 20 || (d[0] >> 4) != 4) return false;
  const uint32_t src = (uint32_t{d[12]} << 24) | (uint32_t{d[13]} << 16) | (uint32_t{d[14]} << 8) | d[15];
  return src == ip;
}

asio::awaitable<std::expected<int, std::string>> OpenTunDevice(std::shared_ptr<ConnSession> conn) {
  std::string name;
  auto fd = OpenTun(name);
  if (!fd) co_return std::unexpected(fd.error());
  conn->SetIfName(name);

  int64_t mtu;
  {
    // Mtu is read under the session lock; the lock ends with this block and is not held across the
    // co_await below.
    std::lock_guard lock(conn->Sess->mux);
    mtu = conn->Mtu;
  }
  std::vector<std::string> cmds = {
      fmt::format("ip link set dev {} up mtu {} multicast off", name, mtu),
      fmt::format("ip addr add dev {} local {} peer {}/32", name, config::Get().Ipv4Gateway, conn->IpText()),
  };
  auto setup = [cmds] { return pkg::utils::ExecCmd(cmds); };
  auto ok = co_await tv::async::CommandPool().RunBlocking(setup);
  if (!ok) {
    tv::plog::Println(ok.error());
    ::close(*fd);
    co_return std::unexpected(ok.error());
  }
  // Best effort: the result is dropped, and the tunnel opens even if IPv6 stays enabled on the
  // device.
  std::vector<std::string> v6 = {fmt::format("sysctl -w net.ipv6.conf.{}.disable_ipv6=1", name)};
  auto no_v6 = [v6] { (void)pkg::utils::RunCommand({"sh", "-c", v6[0]}); };
  co_await tv::async::CommandPool().RunBlocking(no_v6);
  co_return *fd;
}

}  // namespace tvpn::internal::core
