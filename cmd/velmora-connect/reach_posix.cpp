#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cmd/velmora-connect/reach.h"
#include "internal/base/async.h"
#include "internal/base/fd_posix.h"

namespace velmora::connect {

using base::Fail;
using base::Result;
using base::Task;

namespace {

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return "";
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return "";
  } else {
    return "";
  }
  return text;
}

// getaddrinfo, on the look-up's own thread.
Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) return Fail("{}", gai_strerror(code));
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::string text = AddressText(entry->ai_addr);
    if (!text.empty() && std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// The local address of a UDP socket "connected" to host:port; empty on any failure.
std::string SendingFrom(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int port = std::atoi(std::string(target.substr(colon + 1)).c_str());
  sockaddr_storage peer{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
  } else {
    return "";
  }
  const base::Fd socket(::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) return "";
  // A UDP connect only picks the route; nothing goes out.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&peer), size) != 0) return "";
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return "";
  return AddressText(reinterpret_cast<const sockaddr*>(&local));
}

// The IPv4 addresses of the interfaces that are up and not loopback.
std::vector<std::string> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  std::vector<std::string> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      out.push_back(AddressText(entry->ifa_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) out.push_back(AddressText(entry->ifa_addr));
    }
  }
  return out;
}

}  // namespace

net::Resolver boundedLookup() {
  return [](const base::Context& ctx, std::string host) -> Task<Result<std::vector<std::string>>> {
    if (ctx.Done()) co_return Fail(*ctx.Cause());
    // Room for the one answer, so an abandoned thread never waits to deliver it.
    auto answer = std::make_shared<base::Queue<Result<std::vector<std::string>>>>(1);
    std::thread([host = std::move(host), answer] {
      (void)answer->PushBlocking(Resolve(host));
    }).detach();
    auto got = co_await answer->Pop(ctx);
    if (!got) co_return Fail(got.error());
    co_return std::move(*got);
  };
}

std::vector<std::string> localAddresses(const app& a) {
  std::vector<std::string> probed;
  for (const std::string& target : a.routeProbes) probed.push_back(SendingFrom(target));
  return pickAddresses(probed, InterfaceAddresses());
}

}  // namespace velmora::connect
