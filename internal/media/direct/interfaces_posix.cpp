#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/media/direct/interfaces.h"

namespace velmora::media::direct {

base::Result<std::vector<LocalAddress>> PrivateInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail("listing the interfaces: {}", std::strerror(errno));
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<LocalAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    IPv4 v4{};
    std::memcpy(v4.data(), &address.sin_addr.s_addr, v4.size());
    if (privateIPv4(v4)) out.push_back({v4, (entry->ifa_flags & IFF_MULTICAST) != 0});
  }
  return out;
}

}  // namespace velmora::media::direct
