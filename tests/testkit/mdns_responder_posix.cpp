#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/testkit/mdns_responder.h"

namespace velmora::testkit {

namespace {

constexpr std::uint16_t kPort = 5353;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

base::Result<std::unique_ptr<MdnsResponder>> MdnsResponder::Start(
    const Netns& netns, const std::string& interface_address,
    const std::map<std::string, std::string>& names) {
  std::map<std::string, Address> parsed;
  for (const auto& [name, address] : names) {
    Address bytes{};
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) {
      return base::Fail("{:?} is no IPv4 address", address);
    }
    parsed.emplace(name, bytes);
  }
  auto fd = netns.Socket(AF_INET, SOCK_DGRAM);
  if (!fd) return base::Fail(fd.error());
  const int raw = fd->Get();
  std::unique_ptr<MdnsResponder> responder(new MdnsResponder(std::move(*fd), std::move(parsed)));
  const int on = 1;
  ::setsockopt(raw, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(kPort);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    return base::Fail("binding the multicast DNS port: {}", std::strerror(errno));
  }
  ip_mreq join{};
  ::inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
  const int ttl = 255;
  if (::inet_pton(AF_INET, interface_address.c_str(), &join.imr_interface) != 1 ||
      ::setsockopt(raw, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
      ::setsockopt(raw, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface,
                   sizeof join.imr_interface) != 0 ||
      ::setsockopt(raw, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return base::Fail("joining the multicast DNS group on {}: {}", interface_address,
                      std::strerror(errno));
  }
  responder->serving_ = std::thread([raw = responder.get()] { raw->Serve(); });
  return responder;
}

MdnsResponder::MdnsResponder(base::Fd fd, std::map<std::string, Address> names)
    : fd_(std::move(fd)), names_(std::move(names)) {}

MdnsResponder::~MdnsResponder() {
  stop_ = true;
  if (serving_.joinable()) serving_.join();
}

void MdnsResponder::Serve() {
  std::array<std::uint8_t, 1500> buffer{};
  while (!stop_) {
    pollfd wait{fd_.Get(), POLLIN, 0};
    if (::poll(&wait, 1, 10) <= 0) continue;
    const ssize_t size = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    // Header, then one question: the name runs from byte 12 to its zero byte.
    if (size < 17 || (buffer[2] & 0x80) != 0) continue;
    ++questions_;
    std::string asked;
    std::size_t at = 12;
    while (at < static_cast<std::size_t>(size) && buffer[at] != 0) {
      if (!asked.empty()) asked.push_back('.');
      for (std::size_t i = 1; i <= buffer[at] && at + i < static_cast<std::size_t>(size); ++i) {
        asked.push_back(static_cast<char>(std::tolower(buffer[at + i])));
      }
      at += 1 + buffer[at];
    }
    // The question's type and class follow its name. A question that asks for a unicast answer
    // is ignored, as common responders of browsers' names do.
    if (at + 4 >= static_cast<std::size_t>(size)) continue;
    if ((buffer[at + 3] & 0x80) != 0) continue;
    const auto known = names_.find(asked);
    if (known == names_.end()) continue;
    std::vector<std::uint8_t> answer(buffer.begin(), buffer.begin() + 2);  // the asker's id
    put16(answer, 0x8400);
    put16(answer, 0);
    put16(answer, 1);
    put16(answer, 0);
    put16(answer, 0);
    answer.insert(answer.end(), buffer.begin() + 12, buffer.begin() + static_cast<long>(at) + 1);
    put16(answer, 1);
    put16(answer, 0x8001);
    answer.insert(answer.end(), {0, 0, 0, 120, 0, 4});
    answer.insert(answer.end(), known->second.begin(), known->second.end());
    // Only ever to the group, never to the asker's own address and port.
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    ::sendto(fd_.Get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&group),
             sizeof group);
  }
}

}  // namespace velmora::testkit
