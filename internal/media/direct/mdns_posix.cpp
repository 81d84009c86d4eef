#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "internal/base/fd_posix.h"
#include "internal/media/direct/interfaces.h"
#include "internal/media/direct/mdns.h"

namespace velmora::media::direct {

namespace {

base::Error systemError(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

in_addr toInAddr(const IPv4& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.data(), address.size());
  return out;
}

}  // namespace

base::Result<IPv4> ResolveLocal(std::string_view name, std::chrono::milliseconds timeout,
                                std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!IsLocalName(name)) return base::Fail("{:?} is not a \".local\" name", name);
  std::random_device random;
  const auto id = static_cast<std::uint16_t>(random());
  base::Result<std::vector<std::uint8_t>> query = EncodeMdnsQuery(id, name);
  if (!query) return base::Fail(query.error());
  base::Result<std::vector<LocalAddress>> local_addresses = PrivateInterfaceAddresses();
  if (!local_addresses) return base::Fail(local_addresses.error());
  std::vector<IPv4> interfaces;
  for (const LocalAddress& local : *local_addresses) {
    if (local.multicast) interfaces.push_back(local.address);
  }
  if (interfaces.empty()) {
    return base::Fail("resolving {:?}: no private IPv4 interface to ask on", name);
  }

  // Responders answer a plain question to the group's port 5353, so the question is asked from
  // there, by a socket that shares the port with any responder of this computer.
  const base::Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) return base::Fail(systemError("opening the multicast DNS socket"));
  const int on = 1;
  const int ttl = 255;  // what responders expect of multicast DNS
  sockaddr_in port{};
  port.sin_family = AF_INET;
  port.sin_port = htons(kMdnsPort);
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return base::Fail(systemError("setting up the multicast DNS socket"));
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&port), sizeof port) != 0) {
    return base::Fail(systemError("binding the multicast DNS port"));
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  group.sin_addr = toInAddr(kMdnsGroup);
  std::vector<base::Error> failures;
  for (const IPv4& local : interfaces) {
    ip_mreq join{};
    join.imr_multiaddr = toInAddr(kMdnsGroup);
    join.imr_interface = toInAddr(local);
    const in_addr out = toInAddr(local);
    const bool asked =
        ::setsockopt(socket.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 &&
        ::setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
        ::sendto(socket.Get(), query->data(), query->size(), 0,
                 reinterpret_cast<const sockaddr*>(&group), sizeof group) >= 0;
    if (!asked) failures.push_back(systemError(fmt::format("asking on {}", FormatIPv4(local))));
  }
  if (failures.size() == interfaces.size()) {
    return base::Fail("resolving {:?}: {}", name, base::Error::Join(std::move(failures)));
  }

  // Looks at stop this often while no answer comes.
  constexpr std::chrono::milliseconds kSlice{20};
  std::array<std::uint8_t, 9000> buffer{};
  std::size_t refused = 0;
  while (true) {
    if (stop.stop_requested()) return base::Fail("resolving {:?}: stopped", name);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{socket.Get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Fail(systemError("waiting for the multicast DNS answer"));
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(socket.Get(), buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) continue;
    // Responses come from the multicast DNS port; anything else is not one.
    if (ntohs(from.sin_port) != kMdnsPort) continue;
    for (const IPv4& address :
         ParseMdnsAnswers(std::span(buffer.data(), static_cast<std::size_t>(size)), name)) {
      if (privateIPv4(address)) return address;
      ++refused;
    }
  }
  if (refused > 0) {
    return base::Fail("resolving {:?}: only addresses that are not private IPv4 came back", name);
  }
  return base::Fail("resolving {:?}: no answer within {} ms", name, timeout.count());
}

}  // namespace velmora::media::direct
