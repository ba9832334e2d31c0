/*
 * Tries out TUN support by creating a device, configuring it through the `ip` command and dropping
 * it, and returns the first step's error text.
 */
#include "tarnvale-vpn-server/pkg/utils/tun_check.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "tarnvale-vpn-server/pkg/utils/exec_cmd.h"

namespace tvpn::pkg::utils {

std::expected<void, std::string> CreateTunCheck() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;  // no name: the kernel picks the next tunN
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("create TUN device: {}", std::strerror(err)));
  }
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  std::string cmd = fmt::format("ip link set dev {} up mtu {} multicast off", name, "1399");
  std::puts(cmd.c_str());
  std::fflush(stdout);
  // The device isn't persistent and vanishes with its descriptor, so `fd` must stay open until the
  // command has finished.
  auto r = ExecCmd({cmd});
  ::close(fd);
  return r;
}

}  // namespace tvpn::pkg::utils
